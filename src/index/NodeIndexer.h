#pragma once

#include "tree/NodeProcessor.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veltaro {

// Turns lessons and comments of one profile into index documents, optionally deleting the
// documents they replace, and writes each indexed lesson's location back into LOC. As a
// NodeProcessor it indexes every node a walk down hands over (the row's "ID").
//
// Made by an event handler for one event and used on the indexing worker only. Connections:
// "nodeindexer" (its own statements), "category" (category lists) and, for locations, the
// walk up's "parentsbranch" — none of them is the walk down's "infobase", so a profile can
// be indexed from inside a walk down. Ids that reach SQL, given or read from the database,
// must be decimal digits.
class NodeIndexer : public NodeProcessor {
  public:
    NodeIndexer() = default;

    void setOptions(bool deleteExisting, bool withLessons, bool withComments);

    std::vector<std::string> getDbFieldNames() const override;
    // The empty text while no profile id is set.
    std::string getProfileID() const override { return profileId_.value_or(""); }
    void addDbFieldName(const std::string& name) override { columnNames_.insert(name); }
    // Indexes the row's "ID" and then logs "Indexing node " + profile + "#" + id at INFO.
    void processNode(const ResultSet& row) override;
    void setProfileID(const std::string& id) override { profileId_ = id; }

    // Indexes one lesson (with withLessons) and then its comments (with withComments). A
    // lesson without a row adds nothing (after the delete: it leaves the index). A NULL value
    // in any lesson column but the body fails before anything is added or written back.
    void indexLesson(const std::string& lessonId);
    // Indexes comments, selected by lesson id and/or comment id (either may be empty; both
    // empty: every comment of the profile), ordered by LESSON_ID so that consecutive comments
    // of one lesson reuse its remembered location.
    void indexComments(const std::string& lessonId, const std::string& commentId);

  private:
    std::set<std::string> columnNames_;
    std::optional<std::string> profileId_;
    bool deleteExisting_ = false;
    bool withLessons_ = false;
    bool withComments_ = false;
};

}  // namespace veltaro
