/*
 * Wraps one CLucene document and keeps its fields in line with LessonSchema, whether they come
 * from setField or from a document read back. Both paths look up the schema row for the flags.
 * Fields may be set in any order, since completeness is checked only when a stored document is
 * copied or getDocument hands the document out.
 */
#include "index/LessonDocument.h"

#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/HtmlToText.h"
#include "index/LessonSchema.h"
#include "index/LuceneCall.h"

namespace veltaro {

namespace {

using lucene::document::Document;
using lucene::document::Field;

// The configuration a field read back from the index was written with.
int configOf(const Field& field) {
    // Term vectors are not carried over: a field outside the schema is copied without one.
    int config = static_cast<int>(Field::TERMVECTOR_NO);
    config |= field.isStored() ? Field::STORE_YES : Field::STORE_NO;
    if (!field.isIndexed()) {
        config |= Field::INDEX_NO;
    } else {
        config |= field.isTokenized() ? Field::INDEX_TOKENIZED : Field::INDEX_UNTOKENIZED;
    }
    return config;
}

}  // namespace

LessonDocument::LessonDocument() : document_(std::make_unique<Document>()) {}

LessonDocument::LessonDocument(const Document& stored) : document_(std::make_unique<Document>()) {
    LuceneCall::run([&] {
        for (Field* field : *stored.getFields()) {
            const TCHAR* value = field->isBinary() ? nullptr : field->stringValue();
            if (value == nullptr) {
                continue;  // nothing but text is ever written by this server
            }
            const LessonSchemaField* row = LessonSchema::find(WideText::toUtf8(field->name()));
            // The schema's flags win over the stored field's, so contents gets its term vector
            // with positions and offsets again when the copy is indexed.
            const int config = row != nullptr ? row->fieldConfig() : configOf(*field);
            document_->add(*_CLNEW Field(field->name(), value, config));
        }
    });
    // Runs after the copy because it looks the fields up in document_; a throw here still frees
    // that document.
    checkRequiredFields();
}

LessonDocument::~LessonDocument() = default;
// A moved-from object holds no document, so it may only be assigned to or destroyed.
LessonDocument::LessonDocument(LessonDocument&&) noexcept = default;
LessonDocument& LessonDocument::operator=(LessonDocument&&) noexcept = default;

void LessonDocument::setField(const std::string& name, const std::optional<std::string>& value) {
    const LessonSchemaField* row = LessonSchema::find(name);
    if (row == nullptr) {
        throw VeltaroError("The field name [" + name + "] is not a field of the index.");
    }
    std::string text;
    if (name == LessonSchema::kContents) {
        if (value) {
            // The field is added even when the text is empty: get then returns "" and not nullopt,
            // which satisfies the required check.
            text = HtmlToText::toText(*value).value_or(std::string());
        }
    } else if (value) {
        text = *value;
    } else {
        throw VeltaroError("The field [" + name + "] needs a value.");
    }
    // The document's add appends, so without this removal get would still find the old value
    // first. The name and value checks come earlier, so a refused call leaves the old value in
    // place.
    removeField(name);
    const std::wstring wideName = WideText::fromUtf8(name);
    const std::wstring wideText = WideText::fromUtf8(text);
    LuceneCall::run(
        [&] { document_->add(*_CLNEW Field(wideName.c_str(), wideText.c_str(), row->fieldConfig())); });
}

void LessonDocument::removeField(const std::string& name) {
    const std::wstring wideName = WideText::fromUtf8(name);
    LuceneCall::run([&] { document_->removeField(wideName.c_str()); });
}

Document& LessonDocument::getDocument() {
    checkRequiredFields();
    return *document_;
}

std::optional<std::string> LessonDocument::get(const std::string& name) const {
    const std::wstring wideName = WideText::fromUtf8(name);
    Field* field = document_->getField(wideName.c_str());
    if (field == nullptr || field->isBinary() || field->stringValue() == nullptr) {
        // A binary field counts as absent, so it cannot satisfy a required field.
        return std::nullopt;
    }
    return WideText::toUtf8(field->stringValue());
}

void LessonDocument::checkRequiredFields() const {
    // Rows come in name order and the first gap throws: an empty document is reported for
    // category_ids, even though other fields are missing too.
    for (const auto& [name, row] : LessonSchema::schema()) {
        if (row.required() && !get(name)) {
            throw VeltaroError("The field name [" + name + "] is required and does not exist in this doc.");
        }
    }
}

}  // namespace veltaro
