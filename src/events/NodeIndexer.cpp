/*
 * Turns the rows of one lesson or of selected comments into index documents and either adds them
 * or swaps them for the old ones. The public forms only pass flags to indexLesson and
 * indexComments, which build documents from the rows as they are now. Adding hands documents over
 * one at a time, while replacing passes a set of terms and the whole list to a single
 * replaceDocuments call. A lesson's location is computed afresh and also stored back in its row;
 * comments only read it.
 */
#include "events/NodeIndexer.h"

#include "base/Log.h"
#include "base/VeltaroError.h"
#include "index/IndexBuilder.h"
#include "index/ItemDocuments.h"
#include "index/LessonSchema.h"
#include "tree/CategoryEvaluator.h"
#include "tree/LocationUtility.h"

namespace veltaro {

void NodeIndexer::addLesson(const DecimalId& lessonId) {
    indexLesson(lessonId, false, false);
}

void NodeIndexer::replaceLesson(const DecimalId& lessonId) {
    indexLesson(lessonId, true, false);
}

void NodeIndexer::addLessonWithComments(const DecimalId& lessonId) {
    indexLesson(lessonId, false, true);
}

void NodeIndexer::replaceLessonWithComments(const DecimalId& lessonId) {
    indexLesson(lessonId, true, true);
}

void NodeIndexer::addComments(const std::optional<DecimalId>& lessonId,
                              const std::optional<DecimalId>& commentId) {
    indexComments(lessonId, commentId, false);
}

void NodeIndexer::replaceComments(const std::optional<DecimalId>& lessonId,
                                  const std::optional<DecimalId>& commentId) {
    indexComments(lessonId, commentId, true);
}

// Without a row the list stays empty and LOC is not touched. A replace still goes on to delete by
// its terms, which is how a deleted lesson leaves the index.
void NodeIndexer::indexLesson(const DecimalId& lessonId, bool deleteExisting, bool withComments) {
    const DecimalId& profileId = profileId_;
    std::vector<LessonDocument> documents;
    if (std::optional<LessonReader::Lesson> row = LessonReader::lesson(profileId, lessonId)) {
        const std::string location = LocationUtility::getLocation(lessonId, profileId);
        documents.push_back(
            ItemDocuments::lesson({profileId.str(), lessonId.str(), row->createdBy, row->lastUpdateBy,
                                   row->label, row->body, row->createdOn, row->lastUpdateOn, location,
                                   CategoryEvaluator::getCategoryIds(profileId, lessonId)}));
        // Written only after the document has been built, so a row that cannot be turned into a
        // document keeps its old LOC.
        LessonReader::writeLocation(profileId, lessonId, location);
    }
    if (!deleteExisting) {
        for (LessonDocument& document : documents) {
            IndexBuilder::addDocument(document);
        }
        if (withComments) {
            indexComments(lessonId, std::nullopt, false);
        }
        return;
    }
    // The old documents go and the new ones come in one commit, so a failure (a full disk)
    // or a killed process leaves the lesson as it was last committed.
    IndexBuilder::TermSet terms{{LessonSchema::kProfileId, profileId.str()},
                                {LessonSchema::kItemId, lessonId.str()}};
    // Without an item type the terms cover the lesson's document and its comments' documents
    // alike, so the comments must be in the list too or they would vanish from the index.
    if (withComments) {
        for (LessonDocument& document : commentDocuments(profileId, lessonId, std::nullopt)) {
            documents.push_back(std::move(document));
        }
    } else {
        // Narrows the delete to the lesson itself: for profile 3 and lesson 120 the terms are 3,
        // 120 and type "1", and the comments, of type "2", stay.
        terms.emplace_back(LessonSchema::kItemType, "1");
    }
    IndexBuilder::replaceDocuments(terms, documents);
}

std::vector<LessonDocument> NodeIndexer::commentDocuments(const DecimalId& profileId,
                                                          const std::optional<DecimalId>& lessonId,
                                                          const std::optional<DecimalId>& commentId) {
    std::vector<LessonDocument> documents;
    // Location and categories come from each row's own lesson, since the lessonId argument may be
    // empty.
    for (const LessonReader::Comment& row : LessonReader::comments(profileId, lessonId, commentId)) {
        documents.push_back(ItemDocuments::comment(
            {profileId.str(), row.lessonId.str(), row.id, row.postedBy, row.text, row.postedOn,
             row.modifiedOn, LocationUtility::getLocation(row.lessonId, profileId),
             CategoryEvaluator::getCategoryIds(profileId, row.lessonId)}));
    }
    return documents;
}

void NodeIndexer::indexComments(const std::optional<DecimalId>& lessonId,
                                const std::optional<DecimalId>& commentId, bool deleteExisting) {
    const DecimalId& profileId = profileId_;
    // Built in full before the index is touched, so a failure here changes nothing in it.
    std::vector<LessonDocument> documents = commentDocuments(profileId, lessonId, commentId);
    if (!deleteExisting) {
        for (LessonDocument& document : documents) {
            IndexBuilder::addDocument(document);
        }
        return;
    }
    IndexBuilder::TermSet terms{{LessonSchema::kProfileId, profileId.str()}, {LessonSchema::kItemType, "2"}};
    // Each given id narrows the delete just as it narrowed the rows read; with neither, all
    // comments of the profile are replaced.
    if (lessonId)
        terms.emplace_back(LessonSchema::kItemId, lessonId->str());
    if (commentId)
        terms.emplace_back(LessonSchema::kCommentId, commentId->str());
    IndexBuilder::replaceDocuments(terms, documents);
}

}  // namespace veltaro
