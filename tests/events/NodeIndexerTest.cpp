/*
 * Runs the lesson and comment indexer against a test database and an index in a temporary
 * directory, then compares the stored documents field by field with a hand-written table of
 * expectations. The rows in kSetup are loaded once for the suite, while the index, the stored
 * locations and the location memo are reset before each case. A typical case indexes the whole
 * profile, changes some rows, runs one NodeIndexer operation and reads the result back through
 * documents(). Because the rows are shared, a case that changes labels, posters or lessons has to
 * put the old values back before it ends.
 */
#include "base/ConfigReader.h"
#include "db/BorrowedConnection.h"
#include "events/NodeIndexer.h"
#include "index/HtmlToText.h"
#include "index/IndexBuilder.h"
#include "support/Failure.h"
#include "support/LogCapture.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include "tree/InfoBaseTree.h"
#include "tree/LocationUtility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace veltaro {
namespace {

using test::failureOf;
using test::Fields;
using test::fieldsOf;

// Profile 7:  1 ── 5 ── 17        2 ── 40
//             └─── 60 (NULL body)
// Labels: 17 carries 12, 3 and 40; 40 carries 12; 5 and 60 none.
// Comments: 100, 101, 102 on 17; 103 on 40; 104 (NULL text) on 5.
// Profile 8: lesson 61 without a title.
const char* const kSetup[] = {
    "INSERT INTO infobase_7 (ID, PID, C_C, LABEL) VALUES (1, 0, 1, 'Root one'), (2, 0, 1, 'Root two')",
    "INSERT INTO infobase_7 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES "
    "(5, 1, 1, 'Five', '<p>Five body</p>', 'carol', 'dave', '2023-12-31 23:59:58', '2024-01-01 00:00:01'), "
    "(17, 5, 0, 'Seventeen', '<p>Seventeen <b>body</b></p>', 'alice', 'bob', '2024-01-05 09:03:07', "
    "'2024-02-06 10:11:12'), "
    "(40, 2, 0, 'Forty', '<p>Private&nbsp;body</p>', 'erin', 'frank', '2022-07-08 01:02:03', '2022-07-09 "
    "04:05:06'), "
    "(60, 1, 0, 'Sixty', NULL, 'gina', 'hank', '2021-03-04 05:06:07', '2021-03-04 05:06:08')",
    "INSERT INTO infobase_labels_7 (LESSON_ID, LABEL_ID) VALUES (17, 12), (17, 3), (17, 40), (40, 12)",
    "INSERT INTO comments_7 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) "
    "VALUES "
    "(100, 17, 'ivan', '<p>First comment</p>', '2024-03-01 08:00:00', '2024-03-01 08:30:00'), "
    "(101, 17, 'judy', '<p>Second comment</p>', '2024-03-02 08:00:00', '2024-03-02 08:30:00'), "
    "(102, 17, 'karl', '<p>Third comment</p>', '2024-03-03 08:00:00', '2024-03-03 08:30:00'), "
    "(103, 40, 'lena', '<p>Private comment</p>', '2024-03-04 08:00:00', '2024-03-04 08:30:00'), "
    "(104, 5, 'mike', NULL, '2024-03-05 08:00:00', '2024-03-05 08:30:00')",
    "INSERT INTO infobase_8 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES (61, 1, 0, NULL, '<p>x</p>', 'a', 'b', '2024-01-01 00:00:00', '2024-01-01 "
    "00:00:00')",
};

// A comment document also has an item_id, which is the id of its lesson, so comment_id must be
// looked for first. Comment 100 on lesson 17 gives "2/100" and the lesson itself gives "1/17";
// using item_id for both would give all comments of one lesson the same key.
std::string keyOf(const Fields& f) {
    auto c = f.find("comment_id");
    return f.at("item_type") + "/" + (c == f.end() ? f.at("item_id") : c->second);
}

// The matching documents by "1/<lesson id>" and "2/<comment id>"; a key that occurs twice
// is kept as "<key>#2".
std::map<std::string, Fields> documents(const IndexBuilder::TermSet& terms) {
    FoundDocuments found = IndexBuilder::findDocuments(terms);
    std::map<std::string, Fields> all;
    for (std::size_t i = 0; i < found.size(); ++i) {
        Fields fields = fieldsOf(found.document(i));
        std::string key = keyOf(fields);
        // The suffix is repeated until the key is free, so a third copy of "2/100" would become
        // "2/100#2#2". No document overwrites another, and the size of the map stays equal to the
        // number of matches.
        while (all.count(key) != 0)
            key += "#2";
        all[key] = fields;
    }
    return all;
}

std::set<std::string> keys(const std::map<std::string, Fields>& docs) {
    std::set<std::string> out;
    for (const auto& [key, fields] : docs)
        out.insert(key);
    return out;
}

// Lets a table of cases write "no id given" as an empty string. Other text goes through DecimalId,
// which throws when it is not made of digits.
std::optional<DecimalId> optionalId(const std::string& text, const char* what) {
    if (text.empty())
        return std::nullopt;
    return DecimalId(text, what);
}

// Expected contents are computed with the converter instead of being written out. The comparisons
// therefore show that a body was converted before it was stored, not what the conversion itself
// yields. A missing result counts as empty text.
std::string text(const std::string& html) {
    return HtmlToText::toText(html).value_or("");
}

// The documents every writer must produce for the fixture, by key.
std::map<std::string, Fields> expectedProfile7() {
    std::map<std::string, Fields> docs;
    // Dates are expected as bare digits, so '2024-01-05 09:03:07' becomes "20240105090307". The
    // documents are later compared as whole maps, so a field that is missing or superfluous fails
    // just like a wrong value.
    auto lesson = [&](const std::string& id, const std::string& label, const std::string& body,
                      const std::string& createdBy, const std::string& updatedBy, const std::string& created,
                      const std::string& modified, const std::string& location,
                      const std::string& categories) {
        docs["1/" + id] = {{"profile_id", "7"},         {"item_id", id},
                           {"created_by", createdBy},   {"last_update_by", updatedBy},
                           {"item_type", "1"},          {"last_modified", modified},
                           {"created_on", created},     {"body_label", label},
                           {"contents", body},          {"node_location", location},
                           {"category_ids", categories}};
    };
    // A lesson without labels is expected to carry the category "0", not an empty field.
    lesson("5", "Five", text("<p>Five body</p>"), "carol", "dave", "20231231235958", "20240101000001", ".1.5",
           "0");
    // The labels were inserted as 12, 3, 40 but are expected in numeric order. Sorting them as
    // text would give "12 3 40", so this lesson tells the two orders apart.
    lesson("17", "Seventeen", text("<p>Seventeen <b>body</b></p>"), "alice", "bob", "20240105090307",
           "20240206101112", ".1.5.17", "3 12 40");
    lesson("40", "Forty", text("<p>Private&nbsp;body</p>"), "erin", "frank", "20220708010203",
           "20220709040506", ".2.40", "12");
    // The NULL body still produces a document, and its contents field is present but empty.
    lesson("60", "Sixty", "", "gina", "hank", "20210304050607", "20210304050608", ".1.60", "0");
    // A comment takes its location and categories from the lesson it belongs to, which is why both
    // are passed in. Its poster appears as last_update_by, and there is no created_by or
    // body_label.
    auto comment = [&](const std::string& id, const std::string& lessonId, const std::string& by,
                       const std::string& body, const std::string& day, const std::string& location,
                       const std::string& categories) {
        docs["2/" + id] = {{"profile_id", "7"},
                           {"item_type", "2"},
                           {"node_location", location},
                           {"item_id", lessonId},
                           {"comment_id", id},
                           {"last_update_by", by},
                           {"created_on", "202403" + day + "080000"},
                           {"last_modified", "202403" + day + "083000"},
                           {"contents", body},
                           {"category_ids", categories}};
    };
    comment("100", "17", "ivan", text("<p>First comment</p>"), "01", ".1.5.17", "3 12 40");
    comment("101", "17", "judy", text("<p>Second comment</p>"), "02", ".1.5.17", "3 12 40");
    comment("102", "17", "karl", text("<p>Third comment</p>"), "03", ".1.5.17", "3 12 40");
    comment("103", "40", "lena", text("<p>Private comment</p>"), "04", ".2.40", "12");
    // NULL comment text does not suppress the document; it is expected with empty contents.
    comment("104", "5", "mike", "", "05", ".1.5", "0");
    return docs;
}

// Holds the database and the index directory as static members, because the test framework builds
// a new fixture object for each case and these two have to outlive it.
class NodeIndexerTest : public ::testing::Test {
  protected:
    // The order matters: the database is configured before the first statement runs, and the index
    // directory is entered in the configuration before IndexBuilder::setup() is called.
    static void SetUpTestSuite() {
        database = std::make_unique<test::TestDatabase>("nodeindexer", std::vector<int>{7, 8});
        database->configure();
        for (const char* statement : kSetup)
            database->sql().execute(statement);
        directory = std::make_unique<test::TempDir>("node-indexer");
        ConfigReader::put("directory.search_index", directory->str());
        IndexBuilder::setup();
    }
    // Releases both resources when the suite ends instead of leaving them to static destruction at
    // program exit.
    static void TearDownTestSuite() {
        directory.reset();
        database.reset();
    }

    // Every case starts from an empty index and a tree without stored locations.
    void SetUp() override {
        IndexBuilder::emptyIndexes();
        database->sql().execute("UPDATE infobase_7 SET LOC=NULL");
        // Setting LOC to NULL resets only the database. The memo lives in the process, so without
        // this call a location remembered from an earlier case could hide a failure to work it out
        // again.
        LocationUtility::clearMemo();
    }

    // The whole profile as the rebuild indexes it: walks down from both roots.
    static void indexProfile() { test::indexProfile("7"); }

    // Returns distinct markers for a missing row and for a NULL column, so that a deleted lesson
    // cannot be mistaken for one whose location was not written. The id is pasted into the SQL, so
    // callers must pass digits.
    static std::string loc(const std::string& id) {
        ResultSet rows = database->sql().executeQuery("SELECT LOC FROM infobase_7 WHERE ID=" + id);
        if (!rows.next())
            return "(no row)";
        return rows.get("LOC").value_or("(NULL)");
    }

    static void expectConnectionsGivenBack() {
        for (const char* name : {"nodeindexer", "category", "parentsbranch", "infobase"}) {
            // The braces are needed: with parentheses the statement would declare a new variable
            // called name instead of borrowing the connection of that name. The temporary ends
            // with the statement, so the check keeps no connection itself.
            EXPECT_NO_THROW(BorrowedConnection{name}) << name;
        }
    }

    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<test::TempDir> directory;
};
std::unique_ptr<test::TestDatabase> NodeIndexerTest::database;
std::unique_ptr<test::TempDir> NodeIndexerTest::directory;

TEST_F(NodeIndexerTest, WholeProfileGivesOneDocumentPerLessonAndCommentWithTheirFields) {
    // Has to exist before indexing starts, since the order of the nodes is read from the captured
    // lines below.
    test::LogCapture log;
    indexProfile();
    EXPECT_EQ(documents({{"profile_id", "7"}}), expectedProfile7());
    // Roots are never indexed; every lesson's location was written back.
    EXPECT_EQ(loc("5"), ".1.5");
    EXPECT_EQ(loc("17"), ".1.5.17");
    EXPECT_EQ(loc("40"), ".2.40");
    EXPECT_EQ(loc("60"), ".1.60");
    EXPECT_EQ(loc("1"), "(NULL)");

    std::vector<std::string> indexed;
    for (const std::string& line : log.lines()) {
        // Calling rfind with position 0 tests for a prefix. That prefix is 19 characters long, so
        // "INFO Indexing node 7#5" leaves "7#5".
        if (line.rfind("INFO Indexing node ", 0) == 0)
            indexed.push_back(line.substr(19));
    }
    // The order is part of the check: both children of root 1 come before the grandchild 17, and
    // the branch of root 2 follows.
    EXPECT_EQ(indexed, (std::vector<std::string>{"7#5", "7#60", "7#17", "7#40"}));
    expectConnectionsGivenBack();
}

// A lesson indexed on its own (LESSON_UPDATE's path) stores exactly the fields that the
// whole-profile rebuild stores for it and its comments.
TEST_F(NodeIndexerTest, SingleLessonUpdateStoresWhatTheRebuildStores) {
    indexProfile();
    const std::map<std::string, Fields> rebuilt = documents({{"profile_id", "7"}});
    // Stops the test here if the rebuild is wrong, because its result is the reference for every
    // comparison below.
    ASSERT_EQ(rebuilt, expectedProfile7());
    // Each lesson with the number of its documents (its own and its comments').
    const std::map<std::string, std::size_t> lessons = {{"5", 2}, {"17", 4}, {"40", 2}, {"60", 1}};
    for (const auto& [lesson, count] : lessons) {
        SCOPED_TRACE(lesson);
        IndexBuilder::emptyIndexes();
        database->sql().execute("UPDATE infobase_7 SET LOC=NULL");
        // With the index, the column and the memo all cleared, the single-lesson path has to work
        // out the location by itself and cannot reuse what the rebuild left behind.
        LocationUtility::clearMemo();
        NodeIndexer indexer(DecimalId("7", "profile id"));
        indexer.replaceLessonWithComments(DecimalId(lesson, "lesson id"));
        const std::map<std::string, Fields> single = documents({{"profile_id", "7"}});
        // The loop below looks only at documents that were found, so it would pass on an empty
        // result. The count catches missing ones: lesson 17 needs four, itself and three comments.
        EXPECT_EQ(single.size(), count);
        for (const auto& [key, fields] : single) {
            // Guards the at() call on the next line, which would throw for an unknown key.
            ASSERT_EQ(rebuilt.count(key), 1u) << key;
            EXPECT_EQ(fields, rebuilt.at(key)) << key;
        }
    }
}

TEST_F(NodeIndexerTest, ChangedLessonReplacesOnlyTheLessonDocument) {
    indexProfile();
    database->sql().execute("UPDATE infobase_7 SET LABEL='Seventeen again' WHERE ID=17");
    // Cleared after the rebuild, so a location found on lesson 17 later must have been written by
    // replaceLesson. Lesson 5 staying NULL shows that the ancestors on the path are not written
    // back.
    database->sql().execute("UPDATE infobase_7 SET LOC=NULL");
    const int count = IndexBuilder::changeCount();

    NodeIndexer indexer(DecimalId("7", "profile id"));
    indexer.replaceLesson(DecimalId("17", "lesson id"));

    std::map<std::string, Fields> expected = expectedProfile7();
    expected["1/17"]["body_label"] = "Seventeen again";
    EXPECT_EQ(documents({{"profile_id", "7"}}), expected);
    // The whole replacement, removal and addition together, is expected to raise the change count
    // by exactly one.
    EXPECT_EQ(IndexBuilder::changeCount(), count + 1);
    EXPECT_EQ(loc("17"), ".1.5.17");
    EXPECT_EQ(loc("5"), "(NULL)");
    // The row is shared with the other cases, whose expectations still use the old label.
    database->sql().execute("UPDATE infobase_7 SET LABEL='Seventeen' WHERE ID=17");
}

// The replace operations must leave one copy of each document, while the add operations delete
// nothing first and so leave a second copy, seen as a "#2" key. Between them the cases cover the
// lesson alone, its comments alone, and both.
TEST_F(NodeIndexerTest, LessonWithItsCommentsAndEveryOptionCombination) {
    const DecimalId lesson("17", "lesson id");
    struct Case {
        const char* operation;
        std::function<void(NodeIndexer&)> run;
        std::set<std::string> after;  // keys of lesson 17's documents after indexing it again
    };
    // Starting from the whole profile, lesson 17 is indexed once more with each operation.
    const Case cases[] = {
        {"replaceLessonWithComments",
         [&](NodeIndexer& i) { i.replaceLessonWithComments(lesson); },
         {"1/17", "2/100", "2/101", "2/102"}},
        {"replaceLesson",
         [&](NodeIndexer& i) { i.replaceLesson(lesson); },
         {"1/17", "2/100", "2/101", "2/102"}},
        {"replaceComments",
         [&](NodeIndexer& i) { i.replaceComments(lesson, std::nullopt); },
         {"1/17", "2/100", "2/101", "2/102"}},
        {"addLesson",
         [&](NodeIndexer& i) { i.addLesson(lesson); },
         {"1/17", "1/17#2", "2/100", "2/101", "2/102"}},
        {"addComments",
         [&](NodeIndexer& i) { i.addComments(lesson, std::nullopt); },
         {"1/17", "2/100", "2/100#2", "2/101", "2/101#2", "2/102", "2/102#2"}},
        {"addLessonWithComments",
         [&](NodeIndexer& i) { i.addLessonWithComments(lesson); },
         {"1/17", "1/17#2", "2/100", "2/100#2", "2/101", "2/101#2", "2/102", "2/102#2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // Each operation gets a fresh rebuild, otherwise the duplicates made by one add case would
        // be counted in the next.
        IndexBuilder::emptyIndexes();
        indexProfile();
        NodeIndexer indexer(DecimalId("7", "profile id"));
        c.run(indexer);
        // The item_id filter also finds the comments, since they carry their lesson's id. The
        // profile has nine documents, four of them for lesson 17, so five must remain outside this
        // selection even when duplicates exist: after addLessonWithComments that is 13 minus 8.
        std::map<std::string, Fields> docs = documents({{"profile_id", "7"}, {"item_id", "17"}});
        EXPECT_EQ(keys(docs), c.after);
        const std::map<std::string, Fields> expected = expectedProfile7();
        for (const auto& [key, fields] : docs) {
            // Cuts off the duplicate suffix, so "1/17#2" is compared with the entry for "1/17".
            // Without a '#', find returns npos and substr keeps the whole key.
            EXPECT_EQ(fields, expected.at(key.substr(0, key.find('#')))) << key;
        }
        // The other lessons are untouched.
        EXPECT_EQ(documents({{"profile_id", "7"}}).size() - docs.size(), 5u);
        expectConnectionsGivenBack();
    }
}

TEST_F(NodeIndexerTest, CommentSelectionForms) {
    struct Case {
        std::string lesson, comment;
        std::set<std::string> rewritten;  // comments read again (their POSTED_BY is the new one)
    };
    // Lesson and comment ids narrow the selection together: a comment id alone is enough, no id at
    // all selects every comment of the profile, and a pair that does not belong together selects
    // nothing.
    const Case cases[] = {
        {"17", "", {"100", "101", "102"}},
        {"", "103", {"103"}},
        {"17", "101", {"101"}},
        {"", "", {"100", "101", "102", "103", "104"}},
        {"17", "103", {}},  // 103 belongs to lesson 40
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lesson + "/" + c.comment);
        IndexBuilder::emptyIndexes();
        indexProfile();
        // All posters change after the rebuild, so "newer" can appear only in documents that were
        // read from the database again. Comments outside the selection keep the old name in the
        // index.
        database->sql().execute("UPDATE comments_7 SET POSTED_BY='newer'");
        NodeIndexer indexer(DecimalId("7", "profile id"));
        indexer.replaceComments(optionalId(c.lesson, "lesson id"), optionalId(c.comment, "comment id"));

        std::map<std::string, Fields> expected = expectedProfile7();
        for (const std::string& id : c.rewritten)
            expected["2/" + id]["last_update_by"] = "newer";
        // Each comment still once: exactly the selected ones were deleted and added again.
        EXPECT_EQ(documents({{"profile_id", "7"}}), expected);
        // ELT picks by a position that starts at 1, so ID 100 gives 'ivan' and ID 104 gives
        // 'mike'. This restores the posters before the next round rebuilds the profile.
        database->sql().execute(
            "UPDATE comments_7 SET POSTED_BY=ELT(ID - 99, 'ivan', 'judy', 'karl', 'lena', 'mike')");
    }
}

TEST_F(NodeIndexerTest, MissingLessonLeavesTheIndexAndAddsNothing) {
    indexProfile();
    // The row goes away while its document is still in the index. The replacement must then drop
    // the old document and find nothing to add, leaving eight of the nine.
    database->sql().execute("DELETE FROM infobase_7 WHERE ID=60");
    NodeIndexer indexer(DecimalId("7", "profile id"));
    indexer.replaceLesson(DecimalId("60", "lesson id"));
    std::map<std::string, Fields> expected = expectedProfile7();
    expected.erase("1/60");
    EXPECT_EQ(documents({{"profile_id", "7"}}), expected);
    EXPECT_EQ(loc("60"), "(no row)");
    // Puts the lesson back for the other cases, which expect it in every whole-profile rebuild.
    database->sql().execute(
        "INSERT INTO infobase_7 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
        "LAST_UPDATE_ON) VALUES (60, 1, 0, 'Sixty', NULL, 'gina', 'hank', '2021-03-04 05:06:07', "
        "'2021-03-04 05:06:08')");
}

TEST_F(NodeIndexerTest, LessonWithoutTitleFailsAndIsNotIndexed) {
    NodeIndexer indexer(DecimalId("8", "profile id"));
    // The NULL label makes the whole call fail with a message naming the column, and no document
    // for the lesson may be left behind.
    EXPECT_EQ(failureOf([&] { indexer.replaceLessonWithComments(DecimalId("61", "lesson id")); }),
              "The column [LABEL] is NULL.");
    EXPECT_TRUE(documents({{"profile_id", "8"}}).empty());
    // The location must not be stored either when indexing fails. This reads infobase_8 directly
    // because loc() looks only at profile 7.
    ResultSet rows = database->sql().executeQuery("SELECT LOC FROM infobase_8 WHERE ID=61");
    ASSERT_TRUE(rows.next());
    EXPECT_FALSE(rows.get("LOC").has_value());
    // The connections must have been returned even though the call ended in an exception.
    expectConnectionsGivenBack();
}

TEST_F(NodeIndexerTest, RefusesIdsThatAreNotDigits) {
    const DecimalId lesson("17", "lesson id");
    NodeIndexer indexer(DecimalId("7", "profile id"));
    // Ids are checked where the text becomes an id.
    EXPECT_EQ(failureOf([&] { indexer.replaceLessonWithComments(DecimalId("17' OR '1'='1", "lesson id")); }),
              "The lesson id [17' OR '1'='1] is not a decimal id.");
    EXPECT_EQ(failureOf([&] { indexer.replaceComments(std::nullopt, DecimalId("1 OR 1=1", "comment id")); }),
              "The comment id [1 OR 1=1] is not a decimal id.");
    // A single trailing space is enough to be refused; the text is not trimmed. The exception
    // comes while the constructor's argument is being built, so no indexer is created.
    EXPECT_EQ(
        failureOf([&] { NodeIndexer(DecimalId("7 ", "profile id")).replaceComments(lesson, std::nullopt); }),
        "The profile id [7 ] is not a decimal id.");
    // SetUp emptied the index and none of the calls above got past building its id, so nothing may
    // have been added.
    EXPECT_TRUE(documents({{"profile_id", "7"}}).empty());
    expectConnectionsGivenBack();
}

TEST_F(NodeIndexerTest, LocationIsWrittenBackAsAnEscapedLiteral) {
    // Locations come from database ids, which are digits; the write-back still quotes the
    // text as a literal. Seen from the outside: LOC holds exactly the location.
    NodeIndexer indexer(DecimalId("7", "profile id"));
    indexer.addLesson(DecimalId("40", "lesson id"));
    EXPECT_EQ(loc("40"), ".2.40");
    // Lesson 40 also has comment 103, so a count of one shows that addLesson adds the lesson
    // without its comments.
    EXPECT_EQ(documents({{"profile_id", "7"}}).size(), 1u);
}

}  // namespace
}  // namespace veltaro
