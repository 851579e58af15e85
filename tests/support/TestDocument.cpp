/*
 * Builds lesson and comment documents field by field from plain strings, and copies a finished one
 * into a raw CLucene document that carries no term vectors.
 */
#include "support/TestDocument.h"

#include "index/LessonSchema.h"

namespace veltaro::test {

LessonDocument TestDocument::build() const {
    LessonDocument document;
    document.setField(LessonSchema::kProfileId, profile);
    document.setField(LessonSchema::kItemId, item);
    document.setField(LessonSchema::kItemType, type);
    document.setField(LessonSchema::kCreatedOn, createdOn);
    document.setField(LessonSchema::kLastModified, lastModified);
    document.setField(LessonSchema::kContents, html);
    document.setField(LessonSchema::kNodeLocation, location);
    document.setField(LessonSchema::kCategoryIds, categories);
    if (lastUpdateBy) {
        document.setField(LessonSchema::kLastUpdateBy, *lastUpdateBy);
    }
    if (type == "1") {
        if (title) {
            document.setField(LessonSchema::kBodyLabel, *title);
        }
        // Both branches name members, so the reference binds without a copy. With createdBy empty
        // and lastUpdateBy "alice", created_by becomes "alice"; with both empty the field is left
        // out.
        const std::optional<std::string>& creator = createdBy ? createdBy : lastUpdateBy;
        if (creator) {
            document.setField(LessonSchema::kCreatedBy, *creator);
        }
    } else {
        // Reached for every type other than "1"; title and createdBy are ignored here.
        document.setField(LessonSchema::kCommentId, commentId);
    }
    return document;
}

std::unique_ptr<lucene::document::Document> withoutTermVector(LessonDocument& lesson) {
    auto document = std::make_unique<lucene::document::Document>();
    for (lucene::document::Field* field : *lesson.getDocument().getFields()) {
        using Field = lucene::document::Field;
        int config = static_cast<int>(Field::STORE_YES) | static_cast<int>(Field::TERMVECTOR_NO);
        // Tokenizing follows the source field, so a value indexed as one term stays one term.
        config |= static_cast<int>(field->isTokenized() ? Field::INDEX_TOKENIZED : Field::INDEX_UNTOKENIZED);
        document->add(*_CLNEW lucene::document::Field(field->name(), field->stringValue(), config));
    }
    return document;
}

}  // namespace veltaro::test
