#pragma once

#include <CLucene.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace veltaro::test {

// The search index from a test's side: opened on a directory, filled with a profile's tree
// as the full rebuild fills it, and read back as plain maps.
//
//   openIndexAt(server.indexDir());
//   StoredDocuments docs = storedDocuments("3");
//   EXPECT_EQ(docs["L25"].categories, "3 12 40");

// Points directory.search_index at `directory` and sets the index store up afresh in this
// process (IndexBuilder::resetForTests, then setup).
void openIndexAt(const std::filesystem::path& directory);

// Indexes every lesson and comment of `profile` (below the roots 1 and 2) through the server's
// whole-profile rebuild (ProfileRebuild in an IndexRebuild, committed): the profile's earlier
// documents are replaced.
void indexProfile(const std::string& profile);

// Every stored field of a document by name; a name that occurs twice shows up as "name#2".
using Fields = std::map<std::string, std::string>;
Fields fieldsOf(const lucene::document::Document& document);

// The fields of a stored document that the index-keeping events change.
struct StoredDocument {
    std::string location;    // node_location
    std::string categories;  // category_ids
    std::string label;       // body_label
    std::string contents;
    bool operator==(const StoredDocument&) const = default;
};
// By "L<item>" for a lesson and "C<item>/<comment>" for a comment.
using StoredDocuments = std::map<std::string, StoredDocument>;

// Every document of `profile`; records a test failure for a key that occurs twice.
StoredDocuments storedDocuments(const std::string& profile);

// Every live document of the whole index as "name=value\n" per stored field, in the order of
// the index (the order that breaks ties in every ranking).
std::vector<std::string> documentsInIndexOrder();

}  // namespace veltaro::test
