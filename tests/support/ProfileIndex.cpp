/*
 * Opens, fills and reads the search index inside the test's own process. openIndexAt() directs
 * IndexBuilder to a directory, and both reading functions go through IndexBuilder. One of them
 * finds a profile's documents by query and returns them by key, the other walks the raw document
 * numbers of the whole index.
 */
#include "support/ProfileIndex.h"

#include "base/ConfigReader.h"
#include "base/WideText.h"
#include "db/DecimalId.h"
#include "events/ProfileRebuild.h"
#include "events/RebuildProgress.h"
#include "index/IndexBuilder.h"
#include "index/IndexReaderHandle.h"
#include "index/IndexRebuild.h"
#include "index/LuceneCall.h"

#include <gtest/gtest.h>

namespace veltaro::test {

void openIndexAt(const std::filesystem::path& directory) {
    ConfigReader::put("directory.search_index", directory.string());
    // The directory is put into the configuration before this, so that setup() works with the new
    // value and not the previous one.
    IndexBuilder::resetForTests();
    IndexBuilder::setup();
}

void indexProfile(const std::string& profile) {
    IndexRebuild writer;
    // Without this deletion a second call would leave two documents for each lesson, which
    // storedDocuments() reports as a failure.
    writer.deleteProfile(profile);
    RebuildProgress progress;  // the test's own, not the server's
    ProfileRebuild rebuild(writer, progress);
    rebuild.index(DecimalId(profile, "profile id"));
    writer.commit();
    EXPECT_EQ(rebuild.failures(), 0u) << "lessons or comments of profile " << profile << " were left out";
}

Fields fieldsOf(const lucene::document::Document& document) {
    Fields fields;
    for (lucene::document::Field* field : *document.getFields()) {
        std::string name = WideText::toUtf8(field->name());
        // The suffix is added until the name is free, so a third "label" field is stored as
        // "label#2#2".
        while (fields.count(name) != 0) {
            name += "#2";
        }
        fields[name] = WideText::toUtf8(field->stringValue());
    }
    return fields;
}

StoredDocuments storedDocuments(const std::string& profile) {
    StoredDocuments result;
    FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", profile}});
    for (std::size_t i = 0; i < found.size(); ++i) {
        LessonDocument document = found.lessonDocument(i);
        // An item_type of "1" marks a lesson, and anything else is keyed as a comment: lesson 25
        // becomes "L25", comment 801 on it "C25/801". If a key occurs twice, the later document
        // overwrites the earlier one after the failure is recorded.
        std::string key =
            document.get("item_type") == "1"
                ? "L" + document.get("item_id").value_or("")
                : "C" + document.get("item_id").value_or("") + "/" + document.get("comment_id").value_or("");
        EXPECT_EQ(result.count(key), 0u) << "two documents for " << key;
        result[key] = {document.get("node_location").value_or(""), document.get("category_ids").value_or(""),
                       document.get("body_label").value_or(""), document.get("contents").value_or("")};
    }
    return result;
}

std::vector<std::string> documentsInIndexOrder() {
    std::vector<std::string> documents;
    IndexReaderHandle reader = IndexBuilder::openReader();
    LuceneCall::run([&] {
        lucene::index::IndexReader& r = reader.reader();
        // maxDoc() is one above the highest document number and counts deleted documents too, so
        // the numbers can have gaps that must be skipped before reading.
        for (int32_t number = 0; number < r.maxDoc(); ++number) {
            if (r.isDeleted(number)) {
                continue;
            }
            lucene::document::Document document;
            r.document(number, document);
            std::string text;
            for (lucene::document::Field* field : *document.getFields()) {
                text += WideText::toUtf8(field->name()) + "=" + WideText::toUtf8(field->stringValue()) + "\n";
            }
            documents.push_back(text);
        }
    });
    reader.close();
    return documents;
}

}  // namespace veltaro::test
