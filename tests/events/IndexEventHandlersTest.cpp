// The index-keeping event handlers against a real database and a real index: each test
// starts from the same small knowledge base, fully indexed, and checks both the tables and
// the stored documents afterwards.
#include "base/Interruption.h"
#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "db/DBCM.h"
#include "events/Event.h"
#include "events/IndexEventHandlers.h"
#include "events/ProcessEventsTask.h"
#include "index/IndexBuilder.h"
#include "support/LogCapture.h"
#include "support/ProfileFixture.h"
#include "support/ProfileIndex.h"
#include "support/ProfileTables.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include "support/TestDocument.h"
#include "tree/LocationUtility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltaro {
namespace {

// The shared fixture (support/ProfileFixture.h) and, on top of it: the root rows 1 and 2 of
// profile 3, its private lesson 40 below root 2, comment 804 on 250 and label 5 on 31, and
// profile 13 without a STATUS, so the all-profile handlers skip 12 (DELETED) and 13.
const char* const kFixture[] = {
    "INSERT INTO profiles (ID, NAME, STATUS) VALUES (13, 'Draft', NULL)",
    "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES "
    "(1, 0, 2, 'Public', '', '1', '1', '2007-01-01 00:00:00', '2007-01-01 00:00:00'),"
    "(2, 0, 1, 'Private', '', '1', '1', '2007-01-01 00:00:00', '2007-01-01 00:00:00'),"
    "(40, 2, 0, 'Internal', '<p>internal</p>', '1001', '1001', '2007-05-01 10:00:00', '2007-05-02 10:00:00')",
    "INSERT INTO comments_3 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) "
    "VALUES (804, 250, '1002', '<p>fourth</p>', '2007-06-04 10:00:00', '2007-06-04 10:00:00')",
    "INSERT INTO infobase_labels_3 (LESSON_ID, LABEL_ID) VALUES (31, 5)",
    "INSERT INTO infobase_13 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES "
    "(25, 1, 0, 'Draft', '<p>draft</p>', '1005', '1005', '2006-01-01 10:00:00', '2006-01-02 10:00:00')",
};

// Documents per profile after the full indexing of the fixture.
const std::map<std::string, std::size_t> kIndexed = {{"3", 11}, {"7", 3}, {"12", 1}, {"13", 1}};

using Documents = test::StoredDocuments;
using test::storedDocuments;

// The plain text of a body without the white space that the HTML conversion leaves around it.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

Event makeEvent(const std::string& type, const std::string& message) {
    Event event;
    event.load("guid-1", type, message, "2026-12-20 10:00:00");
    return event;
}

// One database and one index for the whole program: both fixtures below use them, and
// DBCM's connections stay bound to the database they were first opened on.
class HandlersEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        database = std::make_unique<test::TestDatabase>("handlers", std::vector<int>{3, 7, 12, 13});
        database->configure();
        indexDir = std::make_unique<test::TempDir>("handlers-index");
        test::openIndexAt(indexDir->path());
    }
    void TearDown() override {
        indexDir.reset();
        database.reset();
    }
    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<test::TempDir> indexDir;
};
std::unique_ptr<test::TestDatabase> HandlersEnvironment::database;
std::unique_ptr<test::TempDir> HandlersEnvironment::indexDir;
// Owned and deleted by GoogleTest.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new HandlersEnvironment);

class IndexEventHandlersTest : public ::testing::Test {
  protected:
    // The fixture, fully indexed, with an empty location memo.
    void SetUp() override {
        HandlersEnvironment::database->truncateAll();
        test::loadProfileFixture(sql());
        for (const char* statement : kFixture) {
            sql().execute(statement);
        }
        IndexBuilder::emptyIndexes();
        for (const auto& [profile, count] : kIndexed) {
            Event rebuild = makeEvent("REBUILD_PROFILE_INDEXES", "profile_id=" + profile);
            IndexEventHandlers::rebuildProfileIndexes(rebuild, sql());
            ASSERT_EQ(storedDocuments(profile).size(), count) << "profile " << profile;
        }
        LocationUtility::clearMemo();
    }

    static SqlQuery& sql() { return HandlersEnvironment::database->sql(); }

    static std::map<std::string, std::string> locations(const std::string& profile) {
        return test::locations(sql(), profile);
    }

    static std::size_t labelRows(const std::string& profile, const std::string& label) {
        return test::labelRows(sql(), profile, label);
    }
};

// Binds a stop state to the test's thread for a scope, as a pool worker has one.
class WorkerStop {
  public:
    WorkerStop() : state_(std::make_shared<Interruption::StopState>()) {
        Interruption::bindCurrentThread(state_);
    }
    ~WorkerStop() { Interruption::bindCurrentThread(nullptr); }
    WorkerStop(const WorkerStop&) = delete;
    WorkerStop& operator=(const WorkerStop&) = delete;
    void request() { Interruption::requestStop(*state_); }

  private:
    std::shared_ptr<Interruption::StopState> state_;
};

TEST_F(IndexEventHandlersTest, FixtureIsIndexedWithLocationsWritten) {
    std::map<std::string, std::string> loc = locations("3");
    EXPECT_EQ(loc["25"], ".1.7.25");
    EXPECT_EQ(loc["31"], ".1.7.25.30.31");
    EXPECT_EQ(loc["40"], ".2.40");
    EXPECT_EQ(loc["1"], "NULL");  // roots are not indexed
    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs["L25"].categories, "3 12 40");
    EXPECT_EQ(docs["C31/803"].location, ".1.7.25.30.31");
}

TEST_F(IndexEventHandlersTest, MoveRewritesTheSubtreeAndNothingElse) {
    // The memo holds the lesson's location from before the move, as after any indexing of it.
    Event update = makeEvent("LESSON_UPDATE", "profile_id=3\nitem_id=25");
    IndexEventHandlers::lessonUpdate(update, sql());
    const std::map<std::string, std::string> before7 = locations("7");
    const Documents docs7 = storedDocuments("7");

    // The front end moves 25 from under 7 to under 9, then queues the event.
    sql().execute("UPDATE infobase_3 SET PID=9 WHERE ID=25");
    Event moved = makeEvent("LESSON_MOVED", "profile_id=3\nitem_id=25");
    {
        BorrowedConnection connection("default");
        IndexEventHandlers::lessonMoved(moved, *connection);
    }

    std::map<std::string, std::string> loc = locations("3");
    EXPECT_EQ(loc["25"], ".1.9.25");
    EXPECT_EQ(loc["30"], ".1.9.25.30");
    EXPECT_EQ(loc["31"], ".1.9.25.30.31");
    EXPECT_EQ(loc["250"], ".1.7.250");
    EXPECT_EQ(loc["7"], ".1.7");
    EXPECT_EQ(loc["9"], ".1.9");
    EXPECT_EQ(locations("7"), before7);

    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs.size(), kIndexed.at("3"));
    EXPECT_EQ(docs["L25"].location, ".1.9.25");
    EXPECT_EQ(docs["C25/801"].location, ".1.9.25");
    EXPECT_EQ(docs["C25/802"].location, ".1.9.25");
    EXPECT_EQ(docs["L30"].location, ".1.9.25.30");
    EXPECT_EQ(docs["L31"].location, ".1.9.25.30.31");
    EXPECT_EQ(docs["C31/803"].location, ".1.9.25.30.31");
    EXPECT_EQ(docs["L250"].location, ".1.7.250");
    EXPECT_EQ(docs["C250/804"].location, ".1.7.250");
    // Only node_location changes in the rewritten documents.
    EXPECT_EQ(docs["L25"].categories, "3 12 40");
    EXPECT_EQ(docs["L25"].label, "Routers");
    EXPECT_EQ(storedDocuments("7").at("L25").location, docs7.at("L25").location);

    // The next indexing of the moved lesson keeps its new location: the memo was cleared.
    IndexEventHandlers::lessonUpdate(update, sql());
    EXPECT_EQ(locations("3")["25"], ".1.9.25");
    EXPECT_EQ(storedDocuments("3")["L25"].location, ".1.9.25");
}

TEST_F(IndexEventHandlersTest, MoveOfADeletedLessonFailsAndChangesNothing) {
    sql().execute("DELETE FROM infobase_3 WHERE ID=25");
    const Documents before = storedDocuments("3");
    Event moved = makeEvent("LESSON_MOVED", "profile_id=3\nitem_id=25");
    BorrowedConnection connection("default");
    try {
        IndexEventHandlers::lessonMoved(moved, *connection);
        FAIL() << "the move of a deleted lesson succeeded";
    } catch (const VeltaroError& e) {
        EXPECT_STREQ(e.what(), "Lesson does not exist, might have been deleted.");
    }
    EXPECT_EQ(locations("3")["30"], ".1.7.25.30");
    EXPECT_EQ(storedDocuments("3").size(), before.size());
}

TEST_F(IndexEventHandlersTest, MoveWaitsInterruptiblyBeforeReadingAnything) {
    WorkerStop stop;
    stop.request();
    Event moved = makeEvent("LESSON_MOVED", "item_id=25");  // no profile_id: the pause comes first
    BorrowedConnection connection("default");
    EXPECT_THROW(IndexEventHandlers::lessonMoved(moved, *connection), InterruptedError);
}

TEST_F(IndexEventHandlersTest, LessonUpdateReindexesTheLessonOnly) {
    sql().execute("UPDATE infobase_3 SET LABEL='Routers and gateways' WHERE ID=25");
    Event update = makeEvent("LESSON_UPDATE", "profile_id=3\nitem_id=25");
    IndexEventHandlers::lessonUpdate(update, sql());
    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs.size(), kIndexed.at("3"));
    EXPECT_EQ(docs["L25"].label, "Routers and gateways");
    EXPECT_EQ(storedDocuments("7").at("L25").label, "Naming");

    // Once the row is gone, the lesson's document goes and its comments' documents stay.
    sql().execute("DELETE FROM infobase_3 WHERE ID=25");
    IndexEventHandlers::lessonUpdate(update, sql());
    docs = storedDocuments("3");
    EXPECT_EQ(docs.count("L25"), 0u);
    EXPECT_EQ(docs.count("C25/801"), 1u);
    EXPECT_EQ(docs.count("C25/802"), 1u);
    EXPECT_EQ(docs.size(), kIndexed.at("3") - 1);
}

TEST_F(IndexEventHandlersTest, CommentUpdateReindexesOrRemovesTheComment) {
    sql().execute("UPDATE comments_3 SET POSTED_COMMENT='<p>first, edited</p>' WHERE ID=801");
    Event update = makeEvent("COMMENT_UPDATE", "profile_id=3\ncomment_id=801");
    IndexEventHandlers::commentUpdate(update, sql());
    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs.size(), kIndexed.at("3"));
    EXPECT_EQ(trimmed(docs["C25/801"].contents), "first, edited");
    EXPECT_EQ(docs["C25/801"].location, ".1.7.25");
    EXPECT_EQ(trimmed(docs["C25/802"].contents), "second");

    sql().execute("DELETE FROM comments_3 WHERE ID=801");
    IndexEventHandlers::commentUpdate(update, sql());
    docs = storedDocuments("3");
    EXPECT_EQ(docs.count("C25/801"), 0u);
    EXPECT_EQ(docs.size(), kIndexed.at("3") - 1);
}

TEST_F(IndexEventHandlersTest, CommentDeleteNeedsTheCommentsLesson) {
    Event wrongLesson = makeEvent("COMMENT_DELETE", "profile_id=3\nitem_id=31\ncomment_id=801");
    IndexEventHandlers::commentDelete(wrongLesson, sql());
    EXPECT_EQ(storedDocuments("3").size(), kIndexed.at("3"));

    Event rightLesson = makeEvent("COMMENT_DELETE", "profile_id=3\nitem_id=25\ncomment_id=801");
    IndexEventHandlers::commentDelete(rightLesson, sql());
    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs.count("C25/801"), 0u);
    EXPECT_EQ(docs.count("C25/802"), 1u);
    EXPECT_EQ(docs.size(), kIndexed.at("3") - 1);
}

TEST_F(IndexEventHandlersTest, LessonDeleteRemovesLessonAndCommentsOfThatProfile) {
    Event remove = makeEvent("LESSON_DELETE", "profile_id=3\nitem_id=25");
    IndexEventHandlers::lessonDelete(remove, sql());
    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs.count("L25"), 0u);
    EXPECT_EQ(docs.count("C25/801"), 0u);
    EXPECT_EQ(docs.count("C25/802"), 0u);
    EXPECT_EQ(docs.count("L30"), 1u);  // the children are their own events
    EXPECT_EQ(docs.size(), kIndexed.at("3") - 3);
    EXPECT_EQ(storedDocuments("7").size(), kIndexed.at("7"));
    EXPECT_EQ(sql().executeQuery("SELECT ID FROM infobase_3 WHERE ID=25").rowCount(), 1u);
}

TEST_F(IndexEventHandlersTest, RebuildOfOneProfileLeavesTheOthers) {
    // Changes that only a rebuild picks up, in both profiles.
    sql().execute("UPDATE infobase_3 SET LABEL='Renamed' WHERE ID=9");
    sql().execute("UPDATE infobase_7 SET LABEL='Renamed' WHERE ID=25");
    sql().execute("DELETE FROM infobase_3 WHERE ID=250");
    sql().execute("UPDATE infobase_3 SET C_C=1 WHERE ID=9");
    sql().execute(
        "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
        "LAST_UPDATE_ON) VALUES (90, 9, 0, 'Disks', '<p>disks</p>', '1001', '1001', '2009-01-01 10:00:00', "
        "'2009-01-01 10:00:00')");

    Event rebuild = makeEvent("REBUILD_PROFILE_INDEXES", "profile_id=3");
    IndexEventHandlers::rebuildProfileIndexes(rebuild, sql());
    Documents docs = storedDocuments("3");
    // 250 is gone; its comment row is still there but no longer reached by the walk.
    EXPECT_EQ(docs.count("L250"), 0u);
    EXPECT_EQ(docs.count("C250/804"), 0u);
    EXPECT_EQ(docs["L9"].label, "Renamed");
    EXPECT_EQ(docs["L90"].location, ".1.9.90");
    EXPECT_EQ(docs.count("L1") + docs.count("L2"), 0u);
    EXPECT_EQ(docs.size(), kIndexed.at("3") - 1);
    EXPECT_EQ(locations("3")["90"], ".1.9.90");
    EXPECT_EQ(storedDocuments("7").at("L25").label, "Naming");
    EXPECT_EQ(storedDocuments("12").size(), kIndexed.at("12"));
}

TEST_F(IndexEventHandlersTest, RebuildOfAllSkipsDeletedProfiles) {
    sql().execute("UPDATE infobase_7 SET LABEL='Renamed' WHERE ID=25");
    Event rebuild = makeEvent("REBUILD_ALL_INDEXES", "");
    BorrowedConnection connection("default");
    IndexEventHandlers::rebuildAllIndexes(rebuild, *connection);
    EXPECT_EQ(storedDocuments("3").size(), kIndexed.at("3"));
    EXPECT_EQ(storedDocuments("7").size(), kIndexed.at("7"));
    EXPECT_EQ(storedDocuments("7").at("L25").label, "Renamed");
    EXPECT_TRUE(storedDocuments("12").empty());  // DELETED
    EXPECT_TRUE(storedDocuments("13").empty());  // STATUS NULL
}

// A profile whose tables are missing (here profile 2, first in query order, and 8, which
// has only its lesson table) is left out with a WARN naming it; the others are rebuilt.
TEST_F(IndexEventHandlersTest, RebuildOfAllLeavesOutProfilesWithoutTables) {
    sql().execute(
        "INSERT INTO profiles (ID, NAME, STATUS) VALUES (2, 'Gone', 'ACTIVE'), (8, 'Half', 'ACTIVE')");
    sql().execute("CREATE TABLE infobase_8 LIKE infobase_7");
    sql().execute("UPDATE infobase_7 SET LABEL='Renamed' WHERE ID=25");
    test::LogCapture log;
    Event rebuild = makeEvent("REBUILD_ALL_INDEXES", "");
    BorrowedConnection connection("default");
    EXPECT_NO_THROW(IndexEventHandlers::rebuildAllIndexes(rebuild, *connection));
    sql().execute("DROP TABLE infobase_8");
    EXPECT_EQ(log.count("WARN",
                        "Profile 2 is left out of the rebuild: its tables are missing (infobase_2, "
                        "infobase_labels_2, comments_2)."),
              1u);
    EXPECT_EQ(log.count("WARN",
                        "Profile 8 is left out of the rebuild: its tables are missing (infobase_labels_8, "
                        "comments_8)."),
              1u);
    EXPECT_EQ(storedDocuments("3").size(), kIndexed.at("3"));
    EXPECT_EQ(storedDocuments("7").size(), kIndexed.at("7"));
    EXPECT_EQ(storedDocuments("7").at("L25").label, "Renamed");
    EXPECT_TRUE(storedDocuments("12").empty());  // DELETED
}

// The tables of a profile dropped while its documents are still indexed: the rebuild deletes
// the documents, warns and counts as handled; the other profiles keep theirs.
TEST_F(IndexEventHandlersTest, RebuildOfAProfileWhoseTablesAreGoneDeletesItsDocuments) {
    for (const char* item : {"5", "6"}) {
        LessonDocument document = test::TestDocument{"21", item, "1", std::string(".1.") + item}.build();
        IndexBuilder::addDocument(document);
    }
    ASSERT_EQ(storedDocuments("21").size(), 2u);
    const Documents before3 = storedDocuments("3");
    test::LogCapture log;
    Event rebuild = makeEvent("REBUILD_PROFILE_INDEXES", "profile_id=21");
    EXPECT_NO_THROW(IndexEventHandlers::rebuildProfileIndexes(rebuild, sql()));
    EXPECT_TRUE(storedDocuments("21").empty());
    EXPECT_EQ(storedDocuments("3"), before3);
    EXPECT_EQ(log.count("WARN",
                        "Profile 21 has no tables to rebuild from (missing: infobase_21, "
                        "infobase_labels_21, comments_21); its documents are deleted from the search "
                        "index."),
              1u);
}

TEST_F(IndexEventHandlersTest, RebuildOfAllStoppedBetweenProfilesLeavesTheIndexAsItWas) {
    // Changes that the rebuild would pick up, in both profiles.
    sql().execute("UPDATE infobase_3 SET LABEL='Renamed' WHERE ID=9");
    sql().execute("UPDATE infobase_7 SET LABEL='Renamed' WHERE ID=25");
    const Documents before3 = storedDocuments("3");
    const Documents before7 = storedDocuments("7");
    const Documents before12 = storedDocuments("12");

    WorkerStop stop;
    std::vector<std::string> rebuilt;
    Event rebuild = makeEvent("REBUILD_ALL_INDEXES", "");
    BorrowedConnection connection("default");
    IndexEventHandlers::rebuildAllIndexes(rebuild, *connection, [&] {
        rebuilt.push_back(rebuild.getField("profile_id"));
        stop.request();  // the pool is stopped while the first profile is rebuilt
    });
    // The second profile was not started, and nothing of the first reached the index.
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(storedDocuments("3"), before3);
    EXPECT_EQ(storedDocuments("7"), before7);
    EXPECT_EQ(storedDocuments("12"), before12);  // DELETED, so emptied by a complete rebuild
    EXPECT_EQ(storedDocuments("3").at("L9").label, "Hardware");
}

TEST_F(IndexEventHandlersTest, DeleteProfileIndexesTouchesOnlyThatProfile) {
    Event none = makeEvent("DELETE_PROFILE_INDEXES", "profile_id=44");
    IndexEventHandlers::deleteProfileIndexes(none, sql());
    EXPECT_EQ(storedDocuments("3").size(), kIndexed.at("3"));

    Event remove = makeEvent("DELETE_PROFILE_INDEXES", "profile_id=3");
    IndexEventHandlers::deleteProfileIndexes(remove, sql());
    EXPECT_TRUE(storedDocuments("3").empty());
    EXPECT_EQ(storedDocuments("7").size(), kIndexed.at("7"));
    EXPECT_EQ(locations("3")["25"], ".1.7.25");  // the database is not touched
}

TEST_F(IndexEventHandlersTest, UpdateItemCategoriesWritesTheCurrentList) {
    sql().execute("DELETE FROM infobase_labels_3 WHERE LESSON_ID=25");
    Event update = makeEvent("UPDATE_ITEM_CATEGORIES", "profile_id=3\nitem_id=25");
    IndexEventHandlers::updateItemCategories(update, sql());
    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs["L25"].categories, "0");
    EXPECT_EQ(docs["C25/801"].categories, "0");
    EXPECT_EQ(docs["C25/802"].categories, "0");
    EXPECT_EQ(docs["L250"].categories, "12");
    EXPECT_EQ(storedDocuments("7").at("L25").categories, "7 12");

    sql().execute("INSERT INTO infobase_labels_3 (LESSON_ID, LABEL_ID) VALUES (25, 40), (25, 3)");
    IndexEventHandlers::updateItemCategories(update, sql());
    EXPECT_EQ(storedDocuments("3")["C25/802"].categories, "3 40");
}

TEST_F(IndexEventHandlersTest, LabelDeleteReachesEveryActiveProfile) {
    Event remove = makeEvent("DELETE_LABEL_CATEGORY", "category_id=12");
    {
        BorrowedConnection connection("default");
        IndexEventHandlers::deleteLabelCategory(remove, *connection);
    }
    EXPECT_EQ(labelRows("3", "12"), 0u);
    EXPECT_EQ(labelRows("7", "12"), 0u);
    EXPECT_EQ(labelRows("12", "12"), 1u);  // DELETED profile keeps its rows
    EXPECT_EQ(labelRows("3", "40"), 1u);
    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs["L25"].categories, "3 40");
    EXPECT_EQ(docs["C25/801"].categories, "3 40");
    EXPECT_EQ(docs["L250"].categories, "0");
    EXPECT_EQ(docs["L31"].categories, "5");
    EXPECT_EQ(storedDocuments("7").at("C25/901").categories, "7");
    EXPECT_EQ(storedDocuments("12").at("L25").categories, "12");
}

// Every handler refuses a missing field, or a non-digit id where it reads one with
// getIdField, before it changes anything.
struct RefusedCase {
    const char* name;
    const char* type;
    const char* message;
    const char* error;  // the expected message, or "" when only the failure matters
};

class RefusedFieldTest : public IndexEventHandlersTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFieldTest, FailsBeforeAnyChange) {
    const RefusedCase& c = GetParam();
    const Documents before = storedDocuments("3");
    const std::size_t labels = labelRows("3", "12");
    Event event = makeEvent(c.type, c.message);
    // The handler as the server's dispatch table names it.
    const ProcessEventsTask::Routes& routes = ProcessEventsTask::dispatchTable();
    const auto route = std::find_if(routes.begin(), routes.end(),
                                    [&](const ProcessEventsTask::Route& r) { return r.eventType == c.type; });
    ASSERT_NE(route, routes.end()) << c.type;
    try {
        BorrowedConnection connection("default");
        route->handler(event, *connection);
        FAIL() << "the handler accepted the message";
    } catch (const VeltaroError& e) {
        if (*c.error != '\0') {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    Documents after = storedDocuments("3");
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after["L25"].categories, before.at("L25").categories);
    EXPECT_EQ(labelRows("3", "12"), labels);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, RefusedFieldTest,
    ::testing::Values(
        RefusedCase{"LessonUpdateWithoutProfile", "LESSON_UPDATE", "item_id=25",
                    "The field [profile_id] does not exist in the message."},
        RefusedCase{"LessonUpdateWithSqlInItem", "LESSON_UPDATE", "profile_id=3\nitem_id=25 OR 1=1", ""},
        RefusedCase{"LessonDeleteWithoutItem", "LESSON_DELETE", "profile_id=3",
                    "The field [item_id] does not exist in the message."},
        RefusedCase{"CommentUpdateWithoutComment", "COMMENT_UPDATE", "profile_id=3",
                    "The field [comment_id] does not exist in the message."},
        RefusedCase{"CommentDeleteWithoutComment", "COMMENT_DELETE", "profile_id=3\nitem_id=25",
                    "The field [comment_id] does not exist in the message."},
        RefusedCase{"RebuildWithTableSuffix", "REBUILD_PROFILE_INDEXES", "profile_id=3 x", ""},
        RefusedCase{"DeleteProfileWithoutProfile", "DELETE_PROFILE_INDEXES", "",
                    "The field [profile_id] does not exist in the message."},
        RefusedCase{"CategoriesWithNegativeItem", "UPDATE_ITEM_CATEGORIES", "profile_id=3\nitem_id=-25", ""},
        RefusedCase{"LabelDeleteWithEmptyCategory", "DELETE_LABEL_CATEGORY", "category_id=", ""}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltaro
