#include "events/IndexEventHandlers.h"

#include "base/Interruption.h"
#include "base/Log.h"
#include "base/VeltaroError.h"
#include "db/SqlQuery.h"
#include "events/Event.h"
#include "events/NodeIndexer.h"
#include "events/ProfileRebuild.h"
#include "events/RebuildProgress.h"
#include "index/IndexBuilder.h"
#include "index/IndexRebuild.h"
#include "index/LessonSchema.h"
#include "index/NodeUpdater.h"
#include "tree/CategoryEvaluator.h"
#include "tree/InfoBaseTree.h"
#include "tree/LessonReader.h"
#include "tree/LocationUtility.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace veltaro {

namespace {

// The front end moves a lesson in the database just before it queues LESSON_MOVED; the pause
// lets those statements settle before the tree is read.
constexpr std::chrono::milliseconds kMovePause{2000};

const char* const kActiveProfiles = "SELECT ID FROM profiles WHERE STATUS<>'DELETED';";

// `text` as the body of a quoted LIKE pattern that matches it literally: the pattern
// characters "%" and "_" and the pattern escape "\" get a backslash, then the whole is
// escaped as an SQL string. Locations are made of digits and dots, for which this changes
// nothing; a LOC written by someone else cannot widen the selection.
std::string likeLiteralBody(const std::string& text) {
    std::string pattern;
    pattern.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') {
            pattern += '\\';
        }
        pattern += c;
    }
    return SqlQuery::escape(pattern);
}

// Forgets the remembered location when it leaves scope: after a move, the memo may hold the
// moved node's old location, which the next indexing of that node would write back.
struct LocationMemoReset {
    LocationMemoReset() = default;
    LocationMemoReset(const LocationMemoReset&) = delete;
    LocationMemoReset& operator=(const LocationMemoReset&) = delete;
    ~LocationMemoReset() { LocationUtility::clearMemo(); }
};

// Ends the progress of a rebuild on every way out; "stopped" unless completed() was called.
class ProgressEnd {
  public:
    explicit ProgressEnd(RebuildProgress& progress) : progress_(progress) {}
    ~ProgressEnd() { progress_.finish(completed_); }
    ProgressEnd(const ProgressEnd&) = delete;
    ProgressEnd& operator=(const ProgressEnd&) = delete;
    void completed() { completed_ = true; }

  private:
    RebuildProgress& progress_;
    bool completed_ = false;
};

std::string joinedNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        joined += (joined.empty() ? "" : ", ") + name;
    }
    return joined;
}

void warnAboutFailures(std::uint64_t failures) {
    if (failures > 0) {
        Log::warn("The rebuild left out " + std::to_string(failures) +
                  (failures == 1 ? " lesson or comment that" : " lessons and comments that") +
                  " could not be indexed.");
    }
}

}  // namespace

void IndexEventHandlers::lessonUpdate(Event& event) {
    const DecimalId profileId = event.getIdField("profile_id");
    const DecimalId itemId = event.getIdField("item_id");
    NodeIndexer indexer;
    indexer.setProfileID(profileId.str());
    indexer.replaceLesson(itemId);
}

void IndexEventHandlers::lessonMoved(Event& event, SqlQuery& connection) {
    Interruption::sleepFor(kMovePause);
    const std::string profileId = event.getIdField("profile_id").str();
    const std::string itemId = event.getIdField("item_id").str();
    const LocationMemoReset memoReset;

    ResultSet lesson =
        connection.executeQuery("SELECT LOC FROM infobase_" + profileId + " WHERE ID=" + itemId + ";");
    if (!lesson.next()) {
        throw VeltaroError("Lesson does not exist, might have been deleted.");
    }
    const std::optional<std::string> oldLocation = lesson.get("LOC");

    // Always from the tree: the memo may still hold the location from before the move.
    const std::string newLocation = LocationUtility::computeLocation(itemId, profileId);

    // A lesson whose LOC was never written has no stored locations to rewrite below it; an
    // empty old location would select every node of the profile.
    if (oldLocation && !oldLocation->empty()) {
        connection.execute("UPDATE infobase_" + profileId + " SET LOC=REPLACE(LOC,'" +
                           SqlQuery::escape(*oldLocation) + "','" + SqlQuery::escape(newLocation) +
                           "') WHERE CONCAT(LOC,'.') LIKE  ('" + likeLiteralBody(*oldLocation) + ".%');");
    }

    ResultSet moved =
        connection.executeQuery("SELECT ID, LOC FROM infobase_" + profileId +
                                " WHERE CONCAT(LOC,'.') LIKE '" + likeLiteralBody(newLocation) + ".%';");
    NodeUpdater::FieldValues values;
    while (moved.next()) {
        values[LessonSchema::kNodeLocation] = moved.getText("LOC");
        NodeUpdater::updateFields(profileId, moved.getText("ID"), values);
    }
}

void IndexEventHandlers::lessonDelete(Event& event) {
    const std::string profileId = event.getField("profile_id");
    const std::string itemId = event.getField("item_id");
    IndexBuilder::deleteDocuments({{LessonSchema::kProfileId, profileId}, {LessonSchema::kItemId, itemId}});
}

void IndexEventHandlers::commentUpdate(Event& event) {
    const DecimalId profileId = event.getIdField("profile_id");
    const DecimalId commentId = event.getIdField("comment_id");
    NodeIndexer indexer;
    indexer.setProfileID(profileId.str());
    indexer.replaceComments(std::nullopt, commentId);
}

void IndexEventHandlers::commentDelete(Event& event) {
    const std::string profileId = event.getField("profile_id");
    const std::string itemId = event.getField("item_id");
    const std::string commentId = event.getField("comment_id");
    IndexBuilder::deleteDocuments({{LessonSchema::kProfileId, profileId},
                                   {LessonSchema::kItemId, itemId},
                                   {LessonSchema::kCommentId, commentId}});
}

void IndexEventHandlers::rebuildProfileIndexes(Event& event) {
    const DecimalId profileId = event.getIdField("profile_id");
    const std::vector<std::string> missing = ProfileRebuild::missingTables(profileId);
    if (!missing.empty()) {
        IndexBuilder::deleteDocuments({{LessonSchema::kProfileId, profileId.str()}});
        Log::warn("Profile " + profileId.str() + " has no tables to rebuild from (missing: " +
                  joinedNames(missing) + "); its documents are deleted from the search index.");
        return;
    }
    const LessonReader::Counts counts = LessonReader::counts(profileId);
    IndexRebuild writer;
    writer.deleteProfile(profileId.str());
    RebuildProgress& progress = RebuildProgress::current();
    progress.start("profile " + profileId.str(), counts.lessons, counts.comments);
    ProgressEnd end(progress);
    ProfileRebuild rebuild(writer, progress);
    rebuild.index(profileId);
    writer.commit();
    end.completed();
    warnAboutFailures(rebuild.failures());
}

void IndexEventHandlers::rebuildAllIndexes(Event& event, SqlQuery& connection,
                                           const std::function<void()>& afterProfile) {
    IndexRebuild writer;
    writer.deleteAll();
    std::vector<DecimalId> profiles;
    {
        ResultSet rows = connection.executeQuery(kActiveProfiles);
        while (rows.next()) {
            profiles.emplace_back(rows.getText("ID"), "profile id");
        }
    }
    // A profile without its tables has nothing to rebuild from: it is left out (its documents
    // went with the others), and the other profiles are rebuilt.
    std::vector<DecimalId> complete;
    for (const DecimalId& profileId : profiles) {
        const std::vector<std::string> missing = ProfileRebuild::missingTables(profileId);
        if (missing.empty()) {
            complete.push_back(profileId);
        } else {
            Log::warn("Profile " + profileId.str() + " is left out of the rebuild: its tables are missing (" +
                      joinedNames(missing) + ").");
        }
    }
    profiles = std::move(complete);
    RebuildProgress& progress = RebuildProgress::current();
    LessonReader::Counts totals;
    for (const DecimalId& profileId : profiles) {
        const LessonReader::Counts counts = LessonReader::counts(profileId);
        totals.lessons += counts.lessons;
        totals.comments += counts.comments;
    }
    progress.start("all profiles", totals.lessons, totals.comments);
    ProgressEnd end(progress);
    ProfileRebuild rebuild(writer, progress);
    for (const DecimalId& profileId : profiles) {
        event.putField("profile_id", profileId.str());
        rebuild.index(profileId);
        if (afterProfile) {
            afterProfile();
        }
        // A stopped pool ends a full rebuild between profiles without committing: the index
        // stays as it was, the row stays queued and the next task repeats the whole rebuild.
        if (Interruption::requested()) {
            return;
        }
    }
    writer.commit();
    end.completed();
    warnAboutFailures(rebuild.failures());
}

void IndexEventHandlers::deleteProfileIndexes(Event& event) {
    const std::string profileId = event.getField("profile_id");
    IndexBuilder::deleteDocuments({{LessonSchema::kProfileId, profileId}});
}

void IndexEventHandlers::updateItemCategories(Event& event) {
    const DecimalId profileId = event.getIdField("profile_id");
    const DecimalId itemId = event.getIdField("item_id");
    const std::string categoryIds = CategoryEvaluator::getCategoryIds(profileId, itemId);
    NodeUpdater::updateFields(profileId.str(), itemId.str(), {{LessonSchema::kCategoryIds, categoryIds}});
}

void IndexEventHandlers::deleteLabelCategory(Event& event, SqlQuery& connection) {
    const DecimalId categoryId = event.getIdField("category_id");
    ResultSet profiles = connection.executeQuery(kActiveProfiles);
    while (profiles.next()) {
        removeLabel(DecimalId(profiles.getText("ID"), "profile id"), categoryId);
    }
}

void IndexEventHandlers::removeLabel(const DecimalId& profileId, const DecimalId& labelId) {
    for (const DecimalId& lessonId : CategoryEvaluator::deleteLabel(profileId, labelId)) {
        NodeUpdater::updateFields(
            profileId.str(), lessonId.str(),
            {{LessonSchema::kCategoryIds, CategoryEvaluator::getCategoryIds(profileId, lessonId)}});
    }
}

}  // namespace veltaro
