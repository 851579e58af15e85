/*
 * Builds the index documents of lessons and comments by one setField call per value. A field name
 * outside the schema would throw there, and HTML for contents becomes plain text there. The result
 * is returned without the required-field check, which runs when the caller asks for getDocument.
 */
#include "index/ItemDocuments.h"

#include "index/LessonSchema.h"

namespace veltaro {

LessonDocument ItemDocuments::lesson(const Lesson& values) {
    LessonDocument document;
    document.setField(LessonSchema::kProfileId, values.profileId);
    document.setField(LessonSchema::kItemId, values.lessonId);
    document.setField(LessonSchema::kCreatedBy, values.createdBy);
    document.setField(LessonSchema::kLastUpdateBy, values.lastUpdateBy);
    // LessonSearch filters on this value and picks a hit's columns by it: "1" for a lesson, "2"
    // for a comment.
    document.setField(LessonSchema::kItemType, "1");
    document.setField(LessonSchema::kLastModified, values.lastModified);
    document.setField(LessonSchema::kCreatedOn, values.createdOn);
    document.setField(LessonSchema::kBodyLabel, values.label);
    document.setField(LessonSchema::kContents, values.body);
    document.setField(LessonSchema::kNodeLocation, values.location);
    document.setField(LessonSchema::kCategoryIds, values.categoryIds);
    return document;
}

LessonDocument ItemDocuments::comment(const Comment& values) {
    LessonDocument document;
    document.setField(LessonSchema::kProfileId, values.profileId);
    document.setField(LessonSchema::kItemType, "2");
    document.setField(LessonSchema::kNodeLocation, values.location);
    // The lesson's id, so a term query or deletion by item_id alone matches the lesson and its
    // comments together.
    document.setField(LessonSchema::kItemId, values.lessonId);
    document.setField(LessonSchema::kCommentId, values.commentId);
    // The poster goes here because the search's user filter reads last_update_by.
    document.setField(LessonSchema::kLastUpdateBy, values.postedBy);
    document.setField(LessonSchema::kCreatedOn, values.postedOn);
    document.setField(LessonSchema::kLastModified, values.modifiedOn);
    document.setField(LessonSchema::kContents, values.text);
    document.setField(LessonSchema::kCategoryIds, values.categoryIds);
    return document;
}

}  // namespace veltaro
