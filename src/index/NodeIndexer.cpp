/*
 * Builds index documents from database rows, for one lesson with its comments or for a chosen set
 * of comments. Each pass first deletes the matching old documents if asked to, then reads the
 * rows, adds the location and category ids from the tree, and hands the documents to the index
 * builder. Lessons and comments share the lesson's id as item_id and differ in item_type, "1" or
 * "2", which the deletes rely on. The profile id and the options must be set before a walk hands
 * over nodes.
 */
#include "index/NodeIndexer.h"

#include "base/Log.h"
#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "db/SqlQuery.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "tree/CategoryEvaluator.h"
#include "tree/LocationUtility.h"

namespace veltaro {

// All three options start as false and hold until the next call. With neither kind chosen,
// `indexLesson` adds nothing, yet still deletes if told to.
void NodeIndexer::setOptions(bool deleteExisting, bool withLessons, bool withComments) {
    deleteExisting_ = deleteExisting;
    withLessons_ = withLessons;
    withComments_ = withComments;
}

// The names come from a set, so they are sorted and free of duplicates, whatever the order in
// which they were added.
std::vector<std::string> NodeIndexer::getDbFieldNames() const {
    return {columnNames_.begin(), columnNames_.end()};
}

void NodeIndexer::processNode(const ResultSet& row) {
    const std::string id = row.getText("ID");
    indexLesson(id);
    Log::info("Indexing node " + getProfileID() + "#" + id);
}

void NodeIndexer::indexLesson(const std::string& lessonId) {
    if (!profileId_ || profileId_->empty()) {
        throw VeltaroError("You should set the profile ID first using setProfileID();");
    }
    const std::string& profileId = *profileId_;
    {
        // Given back before the comments, which borrow the same name.
        BorrowedConnection connection("nodeindexer");
        // Both ids are joined into the SQL below, the profile id even as part of a table name, so
        // they are checked before anything is deleted or read.
        SqlQuery::requireId(profileId, "profile id");
        SqlQuery::requireId(lessonId, "lesson id");

        if (deleteExisting_) {
            IndexBuilder::TermSet terms{{"profile_id", profileId}, {"item_id", lessonId}};
            // Profile and item id alone match the lesson and all its comments. When only one kind
            // is indexed again, its type is added so that the other kind stays: for lesson 42 with
            // lessons only, the comments of 42 are kept. With both kinds no type is needed.
            if (withLessons_ && !withComments_) {
                terms.emplace_back("item_type", "1");
            } else if (withComments_ && !withLessons_) {
                terms.emplace_back("item_type", "2");
            }
            IndexBuilder::deleteDocuments(terms);
        }

        if (withLessons_) {
            // The times come as 14 digits, 5 March 2024 14:07:09 as "20240305140709", so that
            // their order as text is their order in time, which a range on last_modified needs.
            ResultSet rows = connection->executeQuery(
                "SELECT CREATED_BY, LAST_UPDATE_BY, LABEL, LESSON_BODY, "
                "DATE_FORMAT(CREATED_ON, '%Y%m%d%H%i%S') AS CREATED_ON, "
                "DATE_FORMAT(LAST_UPDATE_ON,'%Y%m%d%H%i%S') AS LAST_UPDATE_ON FROM infobase_" +
                profileId + " WHERE ID='" + lessonId + "';");
            if (rows.next()) {
                // Every column but the body must have a value; getText fails on NULL, naming it.
                LessonDocument document;
                document.setField("profile_id", profileId);
                document.setField("item_id", lessonId);
                document.setField("created_by", rows.getText("CREATED_BY"));
                document.setField("last_update_by", rows.getText("LAST_UPDATE_BY"));
                document.setField("item_type", "1");
                document.setField("last_modified", rows.getText("LAST_UPDATE_ON"));
                document.setField("created_on", rows.getText("CREATED_ON"));
                document.setField("body_label", rows.getText("LABEL"));
                document.setField("contents", rows.get("LESSON_BODY"));
                document.setField("node_location", LocationUtility::getLocation(lessonId, profileId));
                document.setField("category_ids", CategoryEvaluator::getCategoryIds(profileId, lessonId));

                const std::string location = LocationUtility::getLocation(lessonId, profileId);
                // Runs after every column has been read, so a NULL that stops the document also
                // leaves LOC as it was.
                connection->execute("UPDATE infobase_" + profileId + " SET LOC=" +
                                    SqlQuery::literal(location) + " WHERE ID='" + lessonId + "';");
                IndexBuilder::addDocument(document);
            }
        }
    }
    if (withComments_) {
        // An empty comment id means every comment of the lesson.
        indexComments(lessonId, "");
    }
}

void NodeIndexer::indexComments(const std::string& lessonId, const std::string& commentId) {
    const std::string profileId = getProfileID();
    SqlQuery::requireId(profileId, "profile id");
    if (!lessonId.empty())
        SqlQuery::requireId(lessonId, "lesson id");
    if (!commentId.empty())
        SqlQuery::requireId(commentId, "comment id");

    IndexBuilder::TermSet terms{{"profile_id", profileId}, {"item_type", "2"}};
    // Stays empty when neither id is given, which selects the whole comment table. Lesson 42 with
    // comment 7 gives "WHERE LESSON_ID=42 AND ID=7".
    std::string selection;
    if (!lessonId.empty() && commentId.empty()) {
        selection = "WHERE LESSON_ID=" + lessonId;
    } else if (lessonId.empty() && !commentId.empty()) {
        selection = "WHERE ID=" + commentId;
    } else if (!lessonId.empty() && !commentId.empty()) {
        selection = "WHERE LESSON_ID=" + lessonId + " AND ID=" + commentId;
    }

    // The delete follows the same choice as the selection: an id that is given narrows both. With
    // no ids, all comments of the profile leave the index and are read again.
    if (deleteExisting_) {
        if (!lessonId.empty())
            terms.emplace_back("item_id", lessonId);
        if (!commentId.empty())
            terms.emplace_back("comment_id", commentId);
        IndexBuilder::deleteDocuments(terms);
    }

    BorrowedConnection connection("nodeindexer");
    ResultSet rows = connection->executeQuery(
        "SELECT ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, DATE_FORMAT(POSTED_DATE_TIME, '%Y%m%d%H%i%S') AS "
        "POSTED_ON, DATE_FORMAT(MODIFIED_DATE_TIME, '%Y%m%d%H%i%S') AS MODIFIED_ON FROM comments_" +
        profileId + " " + selection + " ORDER BY LESSON_ID;");
    while (rows.next()) {
        // The lesson id goes into the location walk and the category query.
        const std::string lesson = SqlQuery::requireId(rows.getText("LESSON_ID"), "lesson id");
        LessonDocument document;
        document.setField("profile_id", profileId);
        document.setField("item_type", "2");
        document.setField("node_location", LocationUtility::getLocation(lesson, profileId));
        // The comment is filed under its lesson's id, so deleting by item_id reaches it together
        // with the lesson.
        document.setField("item_id", lesson);
        document.setField("comment_id", rows.getText("ID"));
        // The poster is stored as the last updater; a comment document gets no created_by.
        document.setField("last_update_by", rows.getText("POSTED_BY"));
        document.setField("created_on", rows.getText("POSTED_ON"));
        document.setField("last_modified", rows.getText("MODIFIED_ON"));
        // Read with `get`, as the lesson body is, because `getText` would fail on a NULL text.
        document.setField("contents", rows.get("POSTED_COMMENT"));
        document.setField("category_ids", CategoryEvaluator::getCategoryIds(profileId, lesson));
        IndexBuilder::addDocument(document);
    }
}

}  // namespace veltaro
