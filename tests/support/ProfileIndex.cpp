#include "support/ProfileIndex.h"

#include "base/ConfigReader.h"
#include "base/WideText.h"
#include "events/NodeIndexer.h"
#include "index/IndexBuilder.h"
#include "tree/InfoBaseTree.h"

#include <gtest/gtest.h>

namespace veltaro::test {

void openIndexAt(const std::filesystem::path& directory) {
    ConfigReader::put("directory.search_index", directory.string());
    IndexBuilder::resetForTests();
    IndexBuilder::setup();
}

void indexProfile(const std::string& profile, const std::vector<std::string>& roots) {
    NodeIndexer indexer;
    indexer.setProfileID(profile);
    indexer.addDbFieldName("ID");
    for (const std::string& root : roots) {
        InfoBaseTree::walkDownFrom(indexer, root, profile);
    }
}

Fields fieldsOf(const lucene::document::Document& document) {
    Fields fields;
    for (lucene::document::Field* field : *document.getFields()) {
        std::string name = WideText::toUtf8(field->name());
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

}  // namespace veltaro::test
