#pragma once

#include "db/DecimalId.h"
#include "index/LessonDocument.h"
#include "tree/LessonReader.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltaro {

// One indexing step of a profile: reads a lesson or its comments (LessonReader), finds the
// lesson's location (LocationUtility) and category list (CategoryEvaluator), writes the
// location back into LOC, turns the rows into documents (ItemDocuments) and adds them to
// the index, deleting the documents they replace first where the operation says so. Whole
// profiles are indexed by ProfileRebuild, from the same rows through the same ItemDocuments.
//
// Made by an event handler for one event and used on the indexing worker only. Connections:
// "nodeindexer" (the rows and LOC), "category" (category lists) and, for locations, the walk
// up's "parentsbranch" — none of them is the walk down's "infobase", so a profile can be
// indexed from inside a walk down.
class NodeIndexer {
  public:
    // The lessons and comments of one profile.
    explicit NodeIndexer(DecimalId profileId) : profileId_(std::move(profileId)) {}

    // A lesson without a row adds nothing (after a delete: it leaves the index). A NULL value
    // in any lesson column but the body fails before anything is added or written back.

    // The replacing forms delete the old documents and add the new ones in one commit: a
    // failure leaves them as they were last committed.
    // The lesson's own document: added / deleted and added again.
    void addLesson(const DecimalId& lessonId);
    void replaceLesson(const DecimalId& lessonId);
    // The lesson's document and then its comments' documents.
    void addLessonWithComments(const DecimalId& lessonId);
    void replaceLessonWithComments(const DecimalId& lessonId);
    // Comments selected by lesson id and/or comment id (neither: every comment of the
    // profile), ordered by LESSON_ID so that consecutive comments of one lesson reuse its
    // remembered location. The replacing form deletes exactly the selected comments' documents.
    void addComments(const std::optional<DecimalId>& lessonId, const std::optional<DecimalId>& commentId);
    void replaceComments(const std::optional<DecimalId>& lessonId, const std::optional<DecimalId>& commentId);

  private:
    void indexLesson(const DecimalId& lessonId, bool deleteExisting, bool withComments);
    void indexComments(const std::optional<DecimalId>& lessonId, const std::optional<DecimalId>& commentId,
                       bool deleteExisting);
    // The documents of the selected comments (see addComments), in LESSON_ID order.
    static std::vector<LessonDocument> commentDocuments(const DecimalId& profileId,
                                                        const std::optional<DecimalId>& lessonId,
                                                        const std::optional<DecimalId>& commentId);

    DecimalId profileId_;
};

}  // namespace veltaro
