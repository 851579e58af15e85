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
#include "tree/StoredLocations.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veltaro {

namespace {

// The front end moves a lesson in the database just before it queues LESSON_MOVED; the pause
// lets those statements settle before the tree is read.
constexpr std::chrono::milliseconds kMovePause{2000};

const char* const kActiveProfiles = "SELECT ID FROM profiles WHERE STATUS<>'DELETED';";

// The lessons of a move or a label removal whose documents change in one commit.
constexpr std::size_t kBatch = 1000;

// NodeUpdater::updateItems for every kBatch items; a failed batch fails the event.
void updateInBatches(const DecimalId& profileId, const std::vector<NodeUpdater::ItemValues>& items) {
    for (std::size_t first = 0; first < items.size(); first += kBatch) {
        const auto begin = items.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), first + kBatch));
        NodeUpdater::updateItems(profileId, std::vector<NodeUpdater::ItemValues>(begin, end));
    }
}

// `text` with every occurrence of `from` replaced by `to`, left to right, as the database's
// REPLACE does.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
    std::string result;
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
        result.append(text, start, found - start);
        result += to;
        start = found + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

// Forgets the remembered location when it leaves scope: after a move, the memo may hold the
// moved node's old location, which the next indexing of that node would write back.
struct LocationMemoReset {
    LocationMemoReset() = default;
    LocationMemoReset(const LocationMemoReset&) = delete;
    LocationMemoReset& operator=(const LocationMemoReset&) = delete;
    ~LocationMemoReset() { LocationUtility::clearMemo(); }
};

std::string joinedNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        joined += (joined.empty() ? "" : ", ") + name;
    }
    return joined;
}

}  // namespace

void IndexEventHandlers::lessonUpdate(Event& event, SqlQuery&) {
    const DecimalId profileId = event.getIdField("profile_id");
    const DecimalId itemId = event.getIdField("item_id");
    NodeIndexer indexer(profileId);
    indexer.replaceLesson(itemId);
}

void IndexEventHandlers::lessonMoved(Event& event, SqlQuery& connection) {
    Interruption::sleepFor(kMovePause);
    const DecimalId profile = event.getIdField("profile_id");
    const DecimalId item = event.getIdField("item_id");
    const std::string& itemId = item.str();
    const LocationMemoReset memoReset;

    const StoredLocations::Lesson lesson = StoredLocations::ofLesson(connection, profile, item);
    if (!lesson.found) {
        throw VeltaroError("Lesson does not exist, might have been deleted.");
    }
    const std::optional<std::string>& oldLocation = lesson.location;

    // Always from the tree: the memo may still hold the location from before the move.
    const std::string newLocation = LocationUtility::computeLocation(item, profile);

    // The moved subtree as the tree holds it, each node with its location below the new one.
    // A move that was stopped half way (a failed write, a killed process) finds the same
    // nodes when it runs again, whichever of them already carry the new location.
    std::vector<std::pair<DecimalId, std::string>> nodes{{item, newLocation}};
    std::set<std::string> walked{itemId};
    InfoBaseTree::walkLevelsFrom(profile, item, newLocation,
                                 [&](const std::vector<InfoBaseTree::Node>& level) {
                                     for (const InfoBaseTree::Node& node : level) {
                                         nodes.emplace_back(node.id, node.location);
                                         walked.insert(node.id.str());
                                     }
                                 });

    // A lesson whose LOC was never written has no stored locations to rewrite below it; an
    // empty old location would select every node of the profile.
    const bool rewriteStored = oldLocation && !oldLocation->empty();
    if (rewriteStored) {
        // Nodes whose stored location lies below the old one although the walk did not reach
        // them move as the statement below moves their LOC.
        for (const auto& [id, location] : StoredLocations::below(connection, profile, *oldLocation)) {
            if (walked.insert(id.str()).second) {
                nodes.emplace_back(id, replaceAll(location, *oldLocation, newLocation));
            }
        }
    }

    // The documents first, then the stored locations: a move whose documents fail to move
    // (a full disk) leaves index and tree table as they were, and one that is stopped after
    // the documents moved is finished by its next run. Each batch of nodes (the lesson's and
    // its comments' documents of each) is one commit; a move of up to kBatch nodes is
    // seen whole or not at all.
    std::vector<NodeUpdater::ItemValues> items;
    items.reserve(nodes.size());
    for (const auto& [id, location] : nodes) {
        items.push_back({id, {{LessonSchema::kNodeLocation, location}}});
    }
    updateInBatches(profile, items);

    if (rewriteStored) {
        StoredLocations::move(connection, profile, *oldLocation, newLocation);
    }
}

void IndexEventHandlers::lessonDelete(Event& event, SqlQuery&) {
    const std::string profileId = event.getField("profile_id");
    const std::string itemId = event.getField("item_id");
    IndexBuilder::deleteDocuments({{LessonSchema::kProfileId, profileId}, {LessonSchema::kItemId, itemId}});
}

void IndexEventHandlers::commentUpdate(Event& event, SqlQuery&) {
    const DecimalId profileId = event.getIdField("profile_id");
    const DecimalId commentId = event.getIdField("comment_id");
    NodeIndexer indexer(profileId);
    indexer.replaceComments(std::nullopt, commentId);
}

void IndexEventHandlers::commentDelete(Event& event, SqlQuery&) {
    const std::string profileId = event.getField("profile_id");
    const std::string itemId = event.getField("item_id");
    const std::string commentId = event.getField("comment_id");
    IndexBuilder::deleteDocuments({{LessonSchema::kProfileId, profileId},
                                   {LessonSchema::kItemId, itemId},
                                   {LessonSchema::kCommentId, commentId}});
}

void IndexEventHandlers::rebuildProfileIndexes(Event& event, SqlQuery&) {
    const DecimalId profileId = event.getIdField("profile_id");
    const std::vector<std::string> missing = ProfileRebuild::missingTables(profileId);
    if (!missing.empty()) {
        IndexBuilder::deleteDocuments({{LessonSchema::kProfileId, profileId.str()}});
        Log::warn("Profile " + profileId.str() + " has no tables to rebuild from (missing: " +
                  joinedNames(missing) + "); its documents are deleted from the search index.");
        return;
    }
    IndexRebuild writer;
    writer.deleteProfile(profileId.str());
    ProfileRebuild::run(writer, "profile " + profileId.str(), {profileId}, false);
}

void IndexEventHandlers::rebuildAllIndexes(Event& event, SqlQuery& connection) {
    rebuildAllIndexes(event, connection, {});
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
    ProfileRebuild::run(
        writer, "all profiles", complete, true,
        [&event](const DecimalId& profileId) { event.putField("profile_id", profileId.str()); },
        afterProfile);
}

void IndexEventHandlers::deleteProfileIndexes(Event& event, SqlQuery&) {
    const std::string profileId = event.getField("profile_id");
    IndexBuilder::deleteDocuments({{LessonSchema::kProfileId, profileId}});
}

void IndexEventHandlers::updateItemCategories(Event& event, SqlQuery&) {
    const DecimalId profileId = event.getIdField("profile_id");
    const DecimalId itemId = event.getIdField("item_id");
    const std::string categoryIds = CategoryEvaluator::getCategoryIds(profileId, itemId);
    NodeUpdater::updateFields(profileId, itemId, {{LessonSchema::kCategoryIds, categoryIds}});
}

void IndexEventHandlers::deleteLabelCategory(Event& event, SqlQuery& connection) {
    const DecimalId categoryId = event.getIdField("category_id");
    ResultSet profiles = connection.executeQuery(kActiveProfiles);
    while (profiles.next()) {
        removeLabel(DecimalId(profiles.getText("ID"), "profile id"), categoryId);
    }
}

void IndexEventHandlers::removeLabel(const DecimalId& profileId, const DecimalId& labelId) {
    std::vector<DecimalId> lessons = CategoryEvaluator::deleteLabel(profileId, labelId);
    // Lessons whose documents still carry the label although its rows are gone: a removal
    // that failed or was stopped after the rows were deleted is finished when it runs again.
    std::set<std::string> listed;
    for (const DecimalId& lessonId : lessons) {
        listed.insert(lessonId.str());
    }
    {
        FoundDocuments found = IndexBuilder::findDocuments(
            {{LessonSchema::kProfileId, profileId.str()}, {LessonSchema::kCategoryIds, labelId.str()}});
        for (std::size_t i = 0; i < found.size(); ++i) {
            const std::optional<std::string> itemId = found.lessonDocument(i).get(LessonSchema::kItemId);
            if (itemId && listed.insert(*itemId).second) {
                lessons.emplace_back(*itemId, "lesson id");
            }
        }
    }
    std::vector<NodeUpdater::ItemValues> items;
    for (const DecimalId& lessonId : lessons) {
        items.push_back(
            {lessonId,
             {{LessonSchema::kCategoryIds, CategoryEvaluator::getCategoryIds(profileId, lessonId)}}});
    }
    updateInBatches(profileId, items);
}

}  // namespace veltaro
