/*
 * Checks NodeUpdater::updateFields against a real index in a temporary folder: a field change must
 * reach a lesson and its comments within one profile and nothing else. Each test starts from the
 * same seven documents, takes a snapshot of stored fields or of the change counter, makes the
 * update and then compares both the stored fields and the search hits. The index is process-wide
 * state shared by the whole suite, so the tests depend on the refill before each one and can't run
 * side by side in one process.
 */
#include "base/ConfigReader.h"
#include "base/VeltaroError.h"
#include "index/HtmlToText.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/NodeUpdater.h"
#include "support/LogCapture.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace veltaro {
namespace {

using test::Fields;
using test::fieldsOf;

// The matching documents' fields, in a fixed order (by item, lesson first, then comments).
std::vector<Fields> documents(const IndexBuilder::TermSet& terms) {
    // The terms must all match, so each further term narrows the result.
    FoundDocuments found = IndexBuilder::findDocuments(terms);
    std::vector<Fields> all;
    for (std::size_t i = 0; i < found.size(); ++i)
        all.push_back(fieldsOf(found.document(i)));
    // The key holds no profile, so callers pass a profile_id term: lesson 17 of profiles 9 and 10
    // would otherwise tie, and std::sort may leave ties in either order. Keys compare as text, for
    // example "17/1/" before "17/2/100".
    std::sort(all.begin(), all.end(), [](const Fields& a, const Fields& b) {
        auto key = [](const Fields& f) {
            // A document may lack comment_id, so it is looked up with find; item_id and item_type
            // must be there, or at() throws.
            auto c = f.find("comment_id");
            return f.at("item_id") + "/" + f.at("item_type") + "/" + (c == f.end() ? "" : c->second);
        };
        return key(a) < key(b);
    });
    return all;
}

std::size_t hits(const IndexBuilder::TermSet& terms) {
    return IndexBuilder::findDocuments(terms).size();
}

// An empty `comment` is passed for a lesson (type "1"). The word "old" and the categories "3 12"
// are what the tests later search for to tell untouched documents from updated ones.
void add(const std::string& profile, const std::string& item, const std::string& type,
         const std::string& comment) {
    LessonDocument document = test::TestDocument{.profile = profile,
                                                 .item = item,
                                                 .type = type,
                                                 .location = ".1.5." + item,
                                                 .html = "<p>old apple text of " + item + "</p>",
                                                 .lastModified = "20240206101112",
                                                 .lastUpdateBy = "bob",
                                                 .categories = "3 12",
                                                 .title = "Lesson " + item,
                                                 .commentId = comment,
                                                 .createdOn = "20240105090307",
                                                 .createdBy = "alice"}
                                  .build();
    IndexBuilder::addDocument(document);
}

class NodeUpdaterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        directory = std::make_unique<test::TempDir>("node-updater");
        // The folder is configured before setup(), so that the index is set up there.
        ConfigReader::put("directory.search_index", directory->str());
        IndexBuilder::setup();
    }
    static void TearDownTestSuite() { directory.reset(); }

    // Lesson 17 of profile 9 with three comments, lesson 18 of profile 9, lesson 17 of
    // profile 10 with one comment.
    void SetUp() override {
        // Emptying first keeps one test's updates out of the next; the hit counts below rely on
        // exactly five documents in profile 9 and two in profile 10.
        IndexBuilder::emptyIndexes();
        add("9", "17", "1", "");
        for (const char* comment : {"100", "101", "102"})
            add("9", "17", "2", comment);
        add("9", "18", "1", "");
        add("10", "17", "1", "");
        add("10", "17", "2", "200");
    }

    static std::unique_ptr<test::TempDir> directory;
};
std::unique_ptr<test::TempDir> NodeUpdaterTest::directory;

TEST_F(NodeUpdaterTest, RewritesTheLessonAndItsCommentsKeepingEveryOtherField) {
    const std::vector<Fields> before = documents({{"profile_id", "9"}, {"item_id", "17"}});
    ASSERT_EQ(before.size(), 4u);
    const std::vector<Fields> others = documents({{"item_id", "17"}, {"profile_id", "10"}});
    const std::vector<Fields> lesson18 = documents({{"profile_id", "9"}, {"item_id", "18"}});
    // Read after the fixture's own additions, so only the difference made by the update counts.
    const int count = IndexBuilder::changeCount();

    test::LogCapture log;
    NodeUpdater::updateFields(DecimalId("9", "profile id"), DecimalId("17", "item id"),
                              {{"node_location", ".2.40.17"}, {"category_ids", "5 40"}});

    // Starting from the full old fields means a field lost or altered in the rewrite fails the
    // comparison. Neither changed field is part of the sort key, so the order stays the same.
    std::vector<Fields> expected = before;
    for (Fields& fields : expected) {
        fields["node_location"] = ".2.40.17";
        fields["category_ids"] = "5 40";
    }
    EXPECT_EQ(documents({{"profile_id", "9"}, {"item_id", "17"}}), expected);
    // Four documents as one batch: two counted changes each.
    EXPECT_EQ(IndexBuilder::changeCount(), count + 8);
    // These share only the item or only the profile with the updated documents, so they show that
    // both ids limit the update.
    EXPECT_EQ(documents({{"item_id", "17"}, {"profile_id", "10"}}), others);
    EXPECT_EQ(documents({{"profile_id", "9"}, {"item_id", "18"}}), lesson18);
    EXPECT_FALSE(log.contains("ERROR", "Error in updating"));

    // The fields keep their index modes: the location is one term, the categories and the
    // contents are analysed into words.
    EXPECT_EQ(hits({{"node_location", ".2.40.17"}}), 4u);
    EXPECT_EQ(hits({{"profile_id", "9"}, {"category_ids", "40"}}), 4u);
    EXPECT_EQ(hits({{"profile_id", "9"}, {"category_ids", "3"}}), 1u);  // lesson 18 only
    // Contents were not in the update, yet the four rewritten documents must still be found by
    // their text, along with lesson 18.
    EXPECT_EQ(hits({{"profile_id", "9"}, {"contents", "old"}}), 5u);
    EXPECT_EQ(hits({{"profile_id", "9"}, {"item_type", "2"}}), 3u);
}

TEST_F(NodeUpdaterTest, ContentsAreGivenAsHtmlAndStoredAsText) {
    const std::string html = "<p>fresh <b>zebra</b> notes</p>";
    NodeUpdater::updateFields(DecimalId("9", "profile id"), DecimalId("17", "item id"), {{"contents", html}});
    for (const Fields& fields : documents({{"profile_id", "9"}, {"item_id", "17"}})) {
        // The expected text comes from the same converter, so this checks that the updater
        // converts, not how well; the next check looks for leftover markup independently.
        EXPECT_EQ(fields.at("contents"), HtmlToText::toText(html).value());
        EXPECT_EQ(fields.at("contents").find('<'), std::string::npos);
    }
    EXPECT_EQ(hits({{"contents", "zebra"}}), 4u);
    EXPECT_EQ(hits({{"contents", "old"}}), 3u);  // lesson 18, profile 10's lesson 17 and its comment
}

TEST_F(NodeUpdaterTest, NothingToUpdateChangesNothingAndLogsNothing) {
    const int count = IndexBuilder::changeCount();
    test::LogCapture log;
    // No document has item 999, which must count as a normal outcome rather than an error.
    NodeUpdater::updateFields(DecimalId("9", "profile id"), DecimalId("999", "item id"),
                              {{"category_ids", "5"}});
    EXPECT_EQ(IndexBuilder::changeCount(), count);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(hits({{"profile_id", "9"}}), 5u);
}

// A failure reaches the caller (the event fails), with nothing logged here and nothing changed.
TEST_F(NodeUpdaterTest, FailureThrowsAndLeavesTheDocumentsAsTheyWere) {
    // Takes in lesson 18 as well, five documents in all, so damage outside the targeted item would
    // show too.
    const std::vector<Fields> before = documents({{"profile_id", "9"}});
    const int count = IndexBuilder::changeCount();
    test::LogCapture log;
    // A known field first (the map is ordered), so a half-applied change would show.
    EXPECT_THROW(NodeUpdater::updateFields(DecimalId("9", "profile id"), DecimalId("17", "item id"),
                                           {{"category_ids", "5"}, {"no_such_field", "x"}}),
                 VeltaroError);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(documents({{"profile_id", "9"}}), before);
    // Equal fields alone would also fit a change that was made and then undone; the unmoved
    // counter rules that out.
    EXPECT_EQ(IndexBuilder::changeCount(), count);
}

}  // namespace
}  // namespace veltaro
