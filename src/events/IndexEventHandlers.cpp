#include "events/IndexEventHandlers.h"

#include "base/Interruption.h"
#include "base/VeltaroError.h"
#include "db/SqlQuery.h"
#include "events/Event.h"
#include "events/NodeIndexer.h"
#include "index/IndexBuilder.h"
#include "index/LessonSchema.h"
#include "index/NodeUpdater.h"
#include "tree/CategoryEvaluator.h"
#include "tree/InfoBaseTree.h"
#include "tree/LocationUtility.h"

#include <chrono>
#include <optional>
#include <string>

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
    const std::string profileId = event.getIdField("profile_id").str();
    IndexBuilder::deleteDocuments({{LessonSchema::kProfileId, profileId}});
    NodeIndexer indexer;
    indexer.setProfileID(profileId);
    indexer.addDbFieldName("ID");
    InfoBaseTree::walkDownFrom(indexer, "1", profileId);
    InfoBaseTree::walkDownFrom(indexer, "2", profileId);
}

void IndexEventHandlers::rebuildAllIndexes(Event& event, SqlQuery& connection,
                                           const std::function<void()>& rebuildProfile) {
    IndexBuilder::emptyIndexes();
    ResultSet profiles = connection.executeQuery(kActiveProfiles);
    while (profiles.next()) {
        event.putField("profile_id", profiles.getText("ID"));
        if (rebuildProfile) {
            rebuildProfile();
        } else {
            rebuildProfileIndexes(event);
        }
        // A stopped pool ends a full rebuild between profiles; the row stays queued and the
        // next task repeats the whole rebuild.
        if (Interruption::requested()) {
            return;
        }
    }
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
