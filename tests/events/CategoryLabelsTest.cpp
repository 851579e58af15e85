/*
 * Checks how a lesson's label list is read from the database, and how removing a label changes
 * both the label rows and the category_ids stored in the search index. The suite fills one
 * database and one index once, and its tests share them, so what one test leaves behind is seen by
 * the next. The last two tests delete label rows of profile 11 for good, so the tests that count
 * or list those rows have to come before them. Most checks set the two stores side by side:
 * labelRows asks the database, categories reads the index.
 */
#include "base/ConfigReader.h"
#include "base/WideText.h"
#include "db/BorrowedConnection.h"
#include "events/IndexEventHandlers.h"
#include "index/IndexBuilder.h"
#include "support/Failure.h"
#include "support/LogCapture.h"
#include "support/ProfileIndex.h"
#include "support/ProfileTables.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include "tree/CategoryEvaluator.h"
#include "tree/LocationUtility.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace veltaro {
namespace {

using test::failureOf;

// The ids as an event hands them over: checked where the text becomes an id.
std::string categoryIds(const std::string& profile, const std::string& lesson) {
    // The second argument names the value in the error text, as in "The lesson id [501 OR 1=1] is
    // not a decimal id."
    return CategoryEvaluator::getCategoryIds(DecimalId(profile, "profile id"),
                                             DecimalId(lesson, "lesson id"));
}
void removeLabel(const std::string& profile, const std::string& label) {
    IndexEventHandlers::removeLabel(DecimalId(profile, "profile id"), DecimalId(label, "label id"));
}

// Profile 11: lessons 501 (labels 3, 12), 502 (labels 12, 40), 503 (label 3) and 504 (none)
// under root 1; comments 601, 602 on 501 and 603 on 502.
// Profile 13: lesson 701 (label 12), whose label rows the database refuses to delete.
const char* const kSetup[] = {
    "INSERT INTO infobase_11 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES (1, 0, 1, 'r', NULL, 'u', 'u', NOW(), NOW()), "
    "(501, 1, 0, 'a', '<p>a</p>', 'u', 'u', NOW(), NOW()), (502, 1, 0, 'b', '<p>b</p>', 'u', 'u', NOW(), "
    "NOW()), "
    "(503, 1, 0, 'c', '<p>c</p>', 'u', 'u', NOW(), NOW()), (504, 1, 0, 'd', '<p>d</p>', 'u', 'u', NOW(), "
    "NOW())",
    "INSERT INTO infobase_labels_11 (LESSON_ID, LABEL_ID) VALUES (501, 12), (501, 3), (502, 40), (502, 12), "
    "(503, 3)",
    "INSERT INTO comments_11 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, "
    "MODIFIED_DATE_TIME) "
    "VALUES (601, 501, 'x', 'one', NOW(), NOW()), (602, 501, 'x', 'two', NOW(), NOW()), "
    "(603, 502, 'x', 'three', NOW(), NOW())",
    "INSERT INTO infobase_13 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES (1, 0, 1, 'r', NULL, 'u', 'u', NOW(), NOW()), "
    "(701, 1, 0, 'a', '<p>a</p>', 'u', 'u', NOW(), NOW())",
    "INSERT INTO infobase_labels_13 (LESSON_ID, LABEL_ID) VALUES (701, 12)",
    "CREATE TRIGGER keep_labels_13 BEFORE DELETE ON infobase_labels_13 FOR EACH ROW "
    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'label rows are kept'",
};

class CategoryLabelsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        database = std::make_unique<test::TestDatabase>("category", std::vector<int>{11, 13});
        database->configure();
        // The rows have to be in place before the profiles are indexed below, since the documents
        // take their label lists from them. Rows added later stay out of the index until something
        // rewrites the documents, which RefusedDeleteRewritesNothing uses.
        for (const char* statement : kSetup)
            database->sql().execute(statement);
        directory = std::make_unique<test::TempDir>("category");
        ConfigReader::put("directory.search_index", directory->str());
        IndexBuilder::setup();
        for (const char* profile : {"11", "13"}) {
            test::indexProfile(profile);
        }
    }
    // Frees both here instead of leaving them to static destruction at program exit, in the
    // reverse of the order in which they were made.
    static void TearDownTestSuite() {
        directory.reset();
        database.reset();
    }

    // category_ids of every document of the profile, by "<item id>/<comment id or ->".
    static std::map<std::string, std::string> categories(const std::string& profile) {
        FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", profile}});
        std::map<std::string, std::string> out;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const lucene::document::Document& document = found.document(i);
            // A lesson's own document has no comment_id, so get returns null and the key ends in
            // "-": lesson 501 gives "501/-", its comment 601 gives "501/601". Two documents with
            // the same key would show as one entry.
            const TCHAR* comment = document.get(L"comment_id");
            out[WideText::toUtf8(document.get(L"item_id")) + "/" +
                (comment == nullptr ? "-" : WideText::toUtf8(comment))] =
                WideText::toUtf8(document.get(L"category_ids"));
        }
        return out;
    }

    static std::size_t labelRows(const std::string& profile, const std::string& label) {
        return test::labelRows(database->sql(), profile, label);
    }

    // Borrows each of the two connections by name and returns it at the end of the statement, when
    // the temporary is destroyed. The check relies on a borrow throwing while the connection is
    // still out.
    static void expectConnectionsGivenBack() {
        EXPECT_NO_THROW(BorrowedConnection("category"));
        EXPECT_NO_THROW(BorrowedConnection("category_2"));
    }

    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<test::TempDir> directory;
};
std::unique_ptr<test::TestDatabase> CategoryLabelsTest::database;
std::unique_ptr<test::TempDir> CategoryLabelsTest::directory;

TEST_F(CategoryLabelsTest, CategoryListIsTheSortedLabelIdsOrZero) {
    // Lesson 900 has label rows but no lesson row, so the list must come from the label table
    // alone. The ids go in unsorted, and their order must be numeric: sorted as text they would
    // read "12 3 40".
    database->sql().execute(
        "INSERT INTO infobase_labels_11 (LESSON_ID, LABEL_ID) VALUES (900, 40), (900, 3), (900, 12)");
    EXPECT_EQ(categoryIds("11", "900"), "3 12 40");
    EXPECT_EQ(categoryIds("11", "504"), "0");
    EXPECT_EQ(categoryIds("11", "503"), "3");
    // Needed by the next test, which counts the rows of label 12 in profile 11: with lesson 900
    // left in, it would find 3 instead of 2.
    database->sql().execute("DELETE FROM infobase_labels_11 WHERE LESSON_ID=900");
}

TEST_F(CategoryLabelsTest, FailuresGiveTheConnectionsBack) {
    EXPECT_EQ(failureOf([] { categoryIds("11", "501 OR 1=1"); }),
              "The lesson id [501 OR 1=1] is not a decimal id.");
    EXPECT_EQ(failureOf([] { removeLabel("11", "12'; DELETE FROM settings; --"); }),
              "The label id [12'; DELETE FROM settings; --] is not a decimal id.");
    // Profile 99 has no tables: the database's own error reaches the caller.
    EXPECT_NE(failureOf([] { categoryIds("99", "1"); }).find("infobase_labels_99"), std::string::npos);
    // Unlike the malformed ids above, "99" and "1" are valid decimal ids, so this failure comes
    // from the database and tests the return of connections on that path too.
    EXPECT_NE(failureOf([] { removeLabel("99", "1"); }).find("infobase_labels_99"), std::string::npos);
    expectConnectionsGivenBack();
    // The refused text began with 12, a label that exists. Both of its rows, on lessons 501 and
    // 502, must still be there.
    EXPECT_EQ(labelRows("11", "12"), 2u);
}

TEST_F(CategoryLabelsTest, LabelNobodyCarriesChangesNoDocument) {
    const auto before = categories("11");
    // Comparing the lists alone would miss a document rewritten with the same content; the change
    // count shows that nothing was written at all.
    const int count = IndexBuilder::changeCount();
    test::LogCapture log;
    removeLabel("11", "77");
    EXPECT_EQ(categories("11"), before);
    EXPECT_EQ(IndexBuilder::changeCount(), count);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CategoryLabelsTest, RefusedDeleteRewritesNothing) {
    // The index is behind the table (label 5 came after indexing): a rewrite would show.
    database->sql().execute("INSERT INTO infobase_labels_13 (LESSON_ID, LABEL_ID) VALUES (701, 5)");
    const auto before = categories("13");
    // The trigger's own message must reach the caller, which shows that the delete was tried and
    // that its failure was not swallowed.
    EXPECT_NE(failureOf([] { removeLabel("13", "12"); }).find("label rows are kept"), std::string::npos);
    EXPECT_EQ(labelRows("13", "12"), 1u);
    // The table now gives "5 12" while the index still holds "12". Had the documents been
    // rewritten from the table despite the failure, the stored list would have become "5 12", and
    // the two checks below would fail.
    EXPECT_EQ(categoryIds("13", "701"), "5 12");
    EXPECT_EQ(categories("13"), before);
    EXPECT_EQ(before.at("701/-"), "12");
    expectConnectionsGivenBack();
}

// Runs last in this file: it changes profile 11's labels.
TEST_F(CategoryLabelsTest, RemovedLabelLeavesTheRowsAndEveryListOfItsLessons) {
    // The starting state, as indexed from kSetup: a comment's document carries the list of its
    // lesson, so 601 and 602 repeat "3 12" from lesson 501. The outer parentheses keep the commas
    // in the braces from splitting the macro's arguments.
    EXPECT_EQ(categories("11"), (std::map<std::string, std::string>{{"501/-", "3 12"},
                                                                    {"501/601", "3 12"},
                                                                    {"501/602", "3 12"},
                                                                    {"502/-", "12 40"},
                                                                    {"502/603", "12 40"},
                                                                    {"503/-", "3"},
                                                                    {"504/-", "0"}}));
    removeLabel("11", "12");
    EXPECT_EQ(labelRows("11", "12"), 0u);
    // Lessons 501 and 503 keep label 3, so the delete was limited to the one label and did not
    // clear whole lessons.
    EXPECT_EQ(labelRows("11", "3"), 2u);
    EXPECT_EQ(categories("11"), (std::map<std::string, std::string>{{"501/-", "3"},
                                                                    {"501/601", "3"},
                                                                    {"501/602", "3"},
                                                                    {"502/-", "40"},
                                                                    {"502/603", "40"},
                                                                    {"503/-", "3"},
                                                                    {"504/-", "0"}}));
    // A search limited to the removed label finds nothing any more.
    EXPECT_TRUE(IndexBuilder::findDocuments({{"profile_id", "11"}, {"category_ids", "12"}}).empty());
    // Lesson 502 and its comment 603 still match label 40, so the empty result above is not just a
    // search that finds nothing.
    EXPECT_EQ(IndexBuilder::findDocuments({{"profile_id", "11"}, {"category_ids", "40"}}).size(), 2u);
    expectConnectionsGivenBack();

    // A lesson whose last label goes gets "0".
    removeLabel("11", "40");
    EXPECT_EQ(categories("11").at("502/603"), "0");
}

// A removal stopped after the label's rows were deleted (an index write that failed, a killed
// process) is finished when it runs again: the documents that still carry the label are found
// in the index, although the database no longer names their lessons.
TEST_F(CategoryLabelsTest, RemovalRunAgainAfterItsRowsWentFinishesTheDocuments) {
    // The four are lesson 501, its comments 601 and 602, and lesson 503.
    ASSERT_EQ(IndexBuilder::findDocuments({{"profile_id", "11"}, {"category_ids", "3"}}).size(), 4u);
    // Deleting the rows directly leaves the state of a removal that stopped halfway: the table has
    // lost label 3 while four documents still carry it.
    database->sql().execute("DELETE FROM infobase_labels_11 WHERE LABEL_ID=3");
    removeLabel("11", "3");
    EXPECT_TRUE(IndexBuilder::findDocuments({{"profile_id", "11"}, {"category_ids", "3"}}).empty());
    // Each stored list must equal what the database gives for its lesson. The part of the key
    // before the slash is the lesson id, so "501/601" is checked against lesson 501. After the
    // test above has removed 12 and 40 as well, every list is "0".
    for (const auto& [key, list] : categories("11")) {
        EXPECT_EQ(list, categoryIds("11", key.substr(0, key.find('/')))) << key;
    }
    expectConnectionsGivenBack();
}

}  // namespace
}  // namespace veltaro
