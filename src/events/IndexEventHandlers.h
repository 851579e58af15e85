#pragma once

#include "db/DecimalId.h"

#include <functional>

namespace veltaro {

class Event;
class SqlQuery;

// The bodies of the event handlers that keep the search index in step with the database:
// single lessons and comments (LESSON_UPDATE, LESSON_MOVED, LESSON_DELETE, COMMENT_UPDATE,
// COMMENT_DELETE) and whole profiles and labels (REBUILD_PROFILE_INDEXES,
// REBUILD_ALL_INDEXES, DELETE_PROFILE_INDEXES, UPDATE_ITEM_CATEGORIES,
// DELETE_LABEL_CATEGORY). ProcessEventsTask's dispatch table calls these with the task's
// event and its "default" connection: every handler takes both, used or not, so that the table
// names each one as it is.
//
// Class-level functions only. They run on the indexing worker, one event at a time; each
// reads its fields from the event in the order listed below (a missing field, or a
// non-digit id where getIdField is used, fails before anything changes) and either returns
// normally or throws (VeltaroError, InterruptedError while waiting on a stopped worker).
class IndexEventHandlers {
  public:
    // profile_id, item_id (ids): deletes the lesson's document and indexes its row again, if
    // the row still exists; the comments' documents are left alone.
    static void lessonUpdate(Event& event, SqlQuery& connection);

    // After a pause of 2000 ms: profile_id, item_id (ids). Reads the lesson's old LOC ("Lesson
    // does not exist, might have been deleted." when the row is gone), computes its new
    // location from the tree, rewrites LOC of the lesson and of every node below it, and
    // gives each of those nodes' documents (lesson and comments) the new node_location.
    // Once the two ids are read, the one-entry location memo is cleared on every way out.
    static void lessonMoved(Event& event, SqlQuery& connection);

    // profile_id, item_id: deletes the lesson's document and its comments' documents.
    static void lessonDelete(Event& event, SqlQuery& connection);

    // profile_id, comment_id (ids): deletes the comment's document and indexes its row again,
    // if the row still exists.
    static void commentUpdate(Event& event, SqlQuery& connection);

    // profile_id, item_id, comment_id: deletes the comment's document when item_id names the
    // comment's lesson; with any other item_id nothing.
    static void commentDelete(Event& event, SqlQuery& connection);

    // profile_id (id): deletes every document of the profile and indexes every node below
    // the roots 1 and 2 with its comments (ProfileRebuild), all in one IndexRebuild: searches
    // see the old documents until the new ones are committed whole, and a failure leaves the
    // index as it was. Lessons and comments that fail are left out with a WARN each, and a
    // WARN at the end counts them. Progress goes to RebuildProgress::current(). A profile
    // whose tables are gone (ProfileRebuild::missingTables) has its documents deleted, with
    // a WARN naming the missing tables, and the event counts as handled.
    static void rebuildProfileIndexes(Event& event, SqlQuery& connection);

    // Empties the whole index and rebuilds, in the same IndexRebuild, each profile whose
    // STATUS is not "DELETED" in query order, putting its id into the event as profile_id
    // and calling `afterProfile` after each one. A profile without its tables is left out
    // with a WARN naming it (its documents go with the rest). When the worker has been asked
    // to stop, it returns between profiles without committing: the index stays as it was
    // before.
    static void rebuildAllIndexes(Event& event, SqlQuery& connection);
    static void rebuildAllIndexes(Event& event, SqlQuery& connection,
                                  const std::function<void()>& afterProfile);

    // profile_id: deletes every document of the profile.
    static void deleteProfileIndexes(Event& event, SqlQuery& connection);

    // profile_id, item_id (ids): writes the lesson's current category list into category_ids
    // of its document and its comments' documents.
    static void updateItemCategories(Event& event, SqlQuery& connection);

    // category_id (id): removes the label from every profile whose STATUS is not "DELETED",
    // in query order; stops at the first profile that fails.
    static void deleteLabelCategory(Event& event, SqlQuery& connection);

    // Takes the label away from every lesson of the profile: deletes the label's rows
    // (CategoryEvaluator::deleteLabel) and then rewrites `category_ids` of each lesson that
    // carried it (and of its comments) with its list read after the delete, so that the
    // index no longer holds the removed id. If collecting or the delete fails, nothing is
    // rewritten; a failed rewrite of one lesson is logged by NodeUpdater and the next lesson
    // follows.
    static void removeLabel(const DecimalId& profileId, const DecimalId& labelId);
};

}  // namespace veltaro
