/*
 * Checks the field rules that LessonSchema defines and LessonDocument enforces around a CLucene
 * document. The document tests start from one complete document, change a field or two, then look
 * at the result through get() or getDocument(). Setting and removing fields does not look for
 * gaps: a missing required field is reported by getDocument(), or by the constructor when an
 * existing CLucene document is wrapped. The contents field goes through an HTML-to-text conversion
 * on the way in, so its expected values differ from what was set.
 */
#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/LessonDocument.h"
#include "index/LessonSchema.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltaro {
namespace {

// Serves as the expected required set, as the test parameters and, through its size, as the
// expected field count. It must therefore match the fields completeDocument() sets, name for name.
const std::vector<std::string> kRequired = {"profile_id",    "item_id",  "item_type",     "created_on",
                                            "last_modified", "contents", "node_location", "category_ids"};

LessonDocument completeDocument() {
    LessonDocument document;
    document.setField("profile_id", "7");
    document.setField("item_id", "123");
    document.setField("item_type", "1");
    document.setField("created_on", "20240101120000");
    document.setField("last_modified", "20240102120000");
    document.setField("contents", "<p>Hello</p>");
    document.setField("node_location", ".1.5.123");
    document.setField("category_ids", "3 7 12");
    return document;
}

// A CLucene document can hold several fields of one name, and get() would not reveal a leftover,
// so duplicates are found by walking the whole field list.
int fieldCount(lucene::document::Document& document, const wchar_t* name) {
    int count = 0;
    for (lucene::document::Field* field : *document.getFields()) {
        count += std::wstring(field->name()) == name ? 1 : 0;
    }
    return count;
}

std::string requiredMessage(const std::string& name) {
    return "The field name [" + name + "] is required and does not exist in this doc.";
}

TEST(LessonSchema, HasTheTwelveRowsWithTheirModes) {
    const auto& schema = LessonSchema::schema();
    EXPECT_EQ(schema.size(), 12u);
    for (const auto& [name, row] : schema) {
        // With twelve rows and eight required names, four rows are left that must report
        // themselves as optional.
        const bool required = std::find(kRequired.begin(), kRequired.end(), name) != kRequired.end();
        EXPECT_EQ(row.required(), required) << name;
        EXPECT_EQ(row.store(), lucene::document::Field::STORE_YES) << name;
    }
    for (const char* tokenized : {"contents", "category_ids", "body_label", "created_by", "last_update_by"}) {
        EXPECT_EQ(LessonSchema::find(tokenized)->index(), lucene::document::Field::INDEX_TOKENIZED)
            << tokenized;
    }
    EXPECT_EQ(LessonSchema::find("node_location")->index(), lucene::document::Field::INDEX_UNTOKENIZED);
    EXPECT_EQ(LessonSchema::find("no_such_field"), nullptr);
}

TEST(LessonDocument, CompleteDocumentWithoutOptionalFieldsPasses) {
    LessonDocument document = completeDocument();
    lucene::document::Document& stored = document.getDocument();
    EXPECT_EQ(stored.getFields()->size(), kRequired.size());
    // The paragraph's end leaves a trailing space: "<p>Hello</p>" was set and "Hello " is read
    // back.
    EXPECT_EQ(document.get("contents"), "Hello ");
    EXPECT_EQ(document.get("body_label"), std::nullopt);
}

class MissingRequiredField : public ::testing::TestWithParam<std::string> {};

TEST_P(MissingRequiredField, GetDocumentNamesTheField) {
    LessonDocument document = completeDocument();
    document.removeField(GetParam());
    try {
        document.getDocument();
        FAIL() << "no error for a missing " << GetParam();
    } catch (const VeltaroError& error) {
        EXPECT_EQ(error.what(), requiredMessage(GetParam()));
    }
}

TEST_P(MissingRequiredField, WrappingAStoredDocumentNamesTheField) {
    LessonDocument original = completeDocument();
    original.removeField(GetParam());
    lucene::document::Document stored;
    const std::wstring name = WideText::fromUtf8("profile_id");
    // Build the "stored" document from the original's fields, as a search would return it.
    for (const auto& row : LessonSchema::schema()) {
        // getDocument() would already throw on the original, so the fields are copied one at a
        // time through get(). The removed field and the unset optional ones give no value and are
        // skipped.
        if (auto value = original.get(row.first)) {
            const std::wstring wideName = WideText::fromUtf8(row.first);
            const std::wstring wideValue = WideText::fromUtf8(*value);
            // The document takes ownership of the added field and deletes it, hence the heap
            // allocation without a matching delete here.
            stored.add(*_CLNEW lucene::document::Field(wideName.c_str(), wideValue.c_str(),
                                                       row.second.fieldConfig()));
        }
    }
    try {
        // The constructor itself must throw; no later getDocument() call is needed to notice the
        // gap.
        LessonDocument wrapped(stored);
        FAIL() << "no error for a missing " << GetParam();
    } catch (const VeltaroError& error) {
        EXPECT_EQ(error.what(), requiredMessage(GetParam()));
    }
}

// Two parameterized tests over eight names give sixteen runs, so a failure points at one field.
INSTANTIATE_TEST_SUITE_P(EveryRequiredField, MissingRequiredField, ::testing::ValuesIn(kRequired));

TEST(LessonDocument, OptionalFieldsPlayNoPartInTheCheck) {
    LessonDocument document = completeDocument();
    document.setField("comment_id", "");
    document.removeField("comment_id");
    document.removeField("body_label");  // not present: nothing happens
    EXPECT_NO_THROW(document.getDocument());
    EXPECT_EQ(document.getDocument().getFields()->size(), kRequired.size());
}

TEST(LessonDocument, EmptyValueCountsAsPresent) {
    LessonDocument document = completeDocument();
    // Presence depends on the field existing, not on its length, so an empty required value still
    // passes the check.
    document.setField("node_location", "");
    document.setField("comment_id", "");
    EXPECT_NO_THROW(document.getDocument());
    EXPECT_EQ(document.get("comment_id"), "");
}

TEST(LessonDocument, SettingAFieldTwiceKeepsOnlyTheSecondValue) {
    LessonDocument document = completeDocument();
    document.setField("category_ids", "4");
    document.setField("contents", "<b>second</b>");
    lucene::document::Document& stored = document.getDocument();
    // completeDocument() has already set both fields once, so a count of 2 here would mean the old
    // value was left in place.
    EXPECT_EQ(fieldCount(stored, L"category_ids"), 1);
    EXPECT_EQ(fieldCount(stored, L"contents"), 1);
    EXPECT_EQ(document.get("category_ids"), "4");
    EXPECT_EQ(document.get("contents"), "second ");
}

TEST(LessonDocument, ContentsConversion) {
    LessonDocument document = completeDocument();
    // For contents an absent value becomes an empty stored text, so the required check still
    // passes; item_id given the same absent value is refused.
    document.setField("contents", std::nullopt);
    EXPECT_EQ(document.get("contents"), "");
    EXPECT_NO_THROW(document.getDocument());

    document.setField("contents", "<html><head><title>x</title></head></html>");
    EXPECT_EQ(document.get("contents"), "");  // Tidy infers an empty body

    // The bytes C3 A9 are one UTF-8 letter and must survive the conversion, while each
    // non-breaking space becomes a plain one. Bare text gets no trailing space, unlike the
    // paragraph and bold values.
    document.setField("contents", "Caf\xC3\xA9&nbsp;au&nbsp;lait");
    EXPECT_EQ(document.get("contents"), "Caf\xC3\xA9 au lait");

    // Other fields are stored exactly as given, HTML and all.
    document.setField("body_label", "<b>Title</b>");
    EXPECT_EQ(document.get("body_label"), "<b>Title</b>");
}

TEST(LessonDocument, RefusesNamesOutsideTheSchemaAndAbsentValues) {
    LessonDocument document = completeDocument();
    EXPECT_THROW(document.setField("title", "x"), VeltaroError);
    EXPECT_THROW(document.setField("item_id", std::nullopt), VeltaroError);
    // The refused call must leave the earlier value untouched.
    EXPECT_EQ(document.get("item_id"), "123");
}

TEST(LessonDocument, WrappingKeepsEveryStoredValueAndMode) {
    LessonDocument original = completeDocument();
    original.setField("body_label", "A title");
    LessonDocument copy(original.getDocument());
    for (const auto& [name, row] : LessonSchema::schema()) {
        // The loop covers all twelve names: nine hold values, and the other three must be absent
        // on both sides.
        EXPECT_EQ(copy.get(name), original.get(name)) << name;
    }
    lucene::document::Field* location = copy.getDocument().getField(L"node_location");
    ASSERT_NE(location, nullptr);
    EXPECT_TRUE(location->isStored());
    EXPECT_TRUE(location->isIndexed());
    EXPECT_FALSE(location->isTokenized());
}

}  // namespace
}  // namespace veltaro
