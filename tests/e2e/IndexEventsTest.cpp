// The index-keeping events through the real server: rows put into process_events_queue as
// the front end puts them, an /index_request, and the tables and the index afterwards. The
// index is read from this process (on the server's directory) once the queue is drained.
#include "db/SqlQuery.h"
#include "index/IndexBuilder.h"
#include "support/EventQueue.h"
#include "support/LogText.h"
#include "support/ProfileFixture.h"
#include "support/ProfileIndex.h"
#include "support/ProfileTables.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using test::countOf;
using test::ServerProcess;

using test::kOk;
const std::vector<std::string> kProfiles = {"3", "7", "12"};

// The shared fixture (support/ProfileFixture.h) and, on top of it, profile 3's private
// lesson 150 below root 2 with comment 804.
const char* const kFixture[] = {
    "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES "
    "(150, 2, 0, 'Internal', '<p>internal</p>', '1001', '1001', '2007-05-01 10:00:00', '2007-05-02 "
    "10:00:00')",
    "INSERT INTO comments_3 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) "
    "VALUES (804, 150, '1002', '<p>fourth</p>', '2007-06-04 10:00:00', '2007-06-04 10:00:00')",
};

// Documents per profile after a full rebuild of the fixture.
const std::map<std::string, std::size_t> kIndexed = {{"3", 11}, {"7", 3}, {"12", 0}};

using Documents = test::StoredDocuments;
using test::storedDocuments;

class IndexEventsTest : public test::ServerSuite<IndexEventsTest> {
  protected:
    static void SetUpTestSuite() {
        // The start-up task takes the queued rebuild, without a request.
        startServer({.database = "e2e_index_events",
                     .profiles = {3, 7, 12},
                     .rows = [](SqlQuery&) { loadFixture(); },
                     .queued = {{"REBUILD_ALL_INDEXES", ""}},
                     .drain = false});
        ASSERT_TRUE(waitForCompleted(0)) << logText();
        // The index of the server, read from here between events.
        test::openIndexAt(server->indexDir());
    }
    static void TearDownTestSuite() { stopServer(); }

    // Every test starts from the fixture, fully indexed by the server.
    void SetUp() override {
        ASSERT_TRUE(server->running());
        loadFixture();
        queue("REBUILD_ALL_INDEXES", "");
        drain();
        for (const auto& [profile, count] : kIndexed) {
            ASSERT_EQ(storedDocuments(profile).size(), count) << "profile " << profile;
        }
    }

    static SqlQuery& sql() { return database->sql(); }

    static void loadFixture() {
        sql().execute("DELETE FROM process_events_queue");
        sql().execute("DELETE FROM profiles");
        for (const std::string& profile : kProfiles) {
            for (const char* table : {"infobase_", "infobase_labels_", "comments_"}) {
                sql().execute("DELETE FROM " + std::string(table) + profile);
            }
        }
        test::loadProfileFixture(sql());
        for (const char* statement : kFixture) {
            sql().execute(statement);
        }
    }

    // Queues one event as the front end does, after every row queued before it.
    static void queue(const std::string& type, const std::string& message) { events->add(type, message); }
    static std::size_t queued() { return events->size(); }

    // The whole log of the file's server, rolled files included, so that positions in it stay
    // valid across a roll.
    static std::string logText() { return test::logIn(server->logsDir()); }
    static std::string logFrom(std::size_t from) { return test::textFrom(logText(), from); }

    // Waits until the log holds more "Completed." lines than `before`.
    static bool waitForCompleted(std::size_t before) {
        for (int i = 0; i < 1200; ++i) {
            if (countOf(logText(), "INFO  root - Completed.") > before) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Sends /index_request and waits until the chain it starts has drained the queue;
    // returns the log written meanwhile.
    static std::string drain() {
        const std::size_t from = logText().size();
        const std::size_t completed = countOf(logText(), "INFO  root - Completed.");
        EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
        EXPECT_TRUE(waitForCompleted(completed)) << logFrom(from);
        EXPECT_EQ(queued(), 0u);
        return logFrom(from);
    }

    static std::map<std::string, std::string> locations(const std::string& profile) {
        return test::locations(sql(), profile);
    }

    static std::size_t labelRows(const std::string& profile, const std::string& label) {
        return test::labelRows(sql(), profile, label);
    }
};

TEST_F(IndexEventsTest, MoveRewritesTheSubtreeInTableAndIndex) {
    // A comment of the lesson is indexed first, so that the server remembers the lesson's
    // location from before the move.
    queue("COMMENT_UPDATE", "profile_id=3\ncomment_id=801");
    drain();
    // The front end moves 25 from under 7 to under 9 and queues the move; then a comment of
    // the moved lesson is edited.
    sql().execute("UPDATE infobase_3 SET PID=9, C_C=1 WHERE ID=25");
    sql().execute("UPDATE infobase_3 SET C_C=1 WHERE ID=9");
    sql().execute("UPDATE infobase_3 SET C_C=1 WHERE ID=7");
    queue("LESSON_MOVED", "profile_id=3\nitem_id=25");
    queue("COMMENT_UPDATE", "profile_id=3\ncomment_id=802");
    const std::string log = drain();
    EXPECT_EQ(countOf(log, "An error occurred"), 0u) << log;

    std::map<std::string, std::string> loc = locations("3");
    EXPECT_EQ(loc["25"], ".1.9.25");
    EXPECT_EQ(loc["30"], ".1.9.25.30");
    EXPECT_EQ(loc["31"], ".1.9.25.30.31");
    EXPECT_EQ(loc["250"], ".1.7.250");
    EXPECT_EQ(loc["7"], ".1.7");
    EXPECT_EQ(locations("7")["25"], ".1.7.25");

    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs.size(), kIndexed.at("3"));
    for (const char* key : {"L25", "C25/801", "C25/802"}) {
        EXPECT_EQ(docs[key].location, ".1.9.25") << key;
    }
    EXPECT_EQ(docs["L30"].location, ".1.9.25.30");
    EXPECT_EQ(docs["L31"].location, ".1.9.25.30.31");
    EXPECT_EQ(docs["C31/803"].location, ".1.9.25.30.31");
    EXPECT_EQ(docs["L250"].location, ".1.7.250");
    EXPECT_EQ(docs["L25"].categories, "3 12 40");
    EXPECT_EQ(storedDocuments("7")["L25"].location, ".1.7.25");
}

TEST_F(IndexEventsTest, MoveOfADeletedLessonFailsWithItsMessage) {
    sql().execute("DELETE FROM infobase_3 WHERE ID=30");
    queue("LESSON_MOVED", "profile_id=3\nitem_id=30");
    const std::string log = drain();
    EXPECT_EQ(countOf(log, "WARN  root - An error occurred while processing the following event:"), 1u)
        << log;
    EXPECT_EQ(countOf(log, "Lesson does not exist, might have been deleted."), 1u) << log;
    EXPECT_EQ(storedDocuments("3").size(), kIndexed.at("3"));
    EXPECT_EQ(locations("3")["31"], ".1.7.25.30.31");
}

TEST_F(IndexEventsTest, LessonAndCommentEvents) {
    // The lesson's row is gone: its document goes, its comment's stays.
    sql().execute("DELETE FROM infobase_3 WHERE ID=150");
    queue("LESSON_UPDATE", "profile_id=3\nitem_id=150");
    sql().execute("UPDATE comments_3 SET POSTED_COMMENT='<p>third, edited</p>' WHERE ID=803");
    queue("COMMENT_UPDATE", "profile_id=3\ncomment_id=803");
    queue("COMMENT_DELETE", "profile_id=3\nitem_id=31\ncomment_id=801");  // 801 belongs to 25
    queue("COMMENT_DELETE", "profile_id=3\nitem_id=25\ncomment_id=802");
    sql().execute("DELETE FROM comments_3 WHERE ID=804");
    queue("COMMENT_UPDATE", "profile_id=3\ncomment_id=804");
    const std::string log = drain();
    EXPECT_EQ(countOf(log, "An error occurred"), 0u) << log;

    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs.count("L150"), 0u);
    EXPECT_EQ(docs.count("C150/804"), 0u);
    EXPECT_NE(docs["C31/803"].contents.find("third, edited"), std::string::npos);
    EXPECT_EQ(docs.count("C25/801"), 1u);
    EXPECT_EQ(docs.count("C25/802"), 0u);
    EXPECT_EQ(docs.size(), kIndexed.at("3") - 3);
}

TEST_F(IndexEventsTest, LessonDeleteStaysInItsProfile) {
    queue("LESSON_DELETE", "profile_id=3\nitem_id=25");
    drain();
    Documents docs = storedDocuments("3");
    for (const char* key : {"L25", "C25/801", "C25/802"}) {
        EXPECT_EQ(docs.count(key), 0u) << key;
    }
    EXPECT_EQ(docs.size(), kIndexed.at("3") - 3);
    EXPECT_EQ(storedDocuments("7").size(), kIndexed.at("7"));
    EXPECT_EQ(storedDocuments("7").count("L25"), 1u);
}

TEST_F(IndexEventsTest, RebuildAndDeleteOfProfiles) {
    sql().execute("UPDATE infobase_3 SET LABEL='Renamed' WHERE ID=9");
    sql().execute("UPDATE infobase_7 SET LABEL='Renamed' WHERE ID=25");
    queue("REBUILD_PROFILE_INDEXES", "profile_id=3");
    // The handler itself does not look at STATUS: this gives the DELETED profile documents.
    queue("REBUILD_PROFILE_INDEXES", "profile_id=12");
    drain();
    EXPECT_EQ(storedDocuments("3")["L9"].label, "Renamed");
    EXPECT_EQ(storedDocuments("3").size(), kIndexed.at("3"));
    EXPECT_EQ(storedDocuments("7")["L25"].label, "Naming");
    EXPECT_EQ(storedDocuments("12").size(), 1u);

    queue("REBUILD_ALL_INDEXES", "");
    drain();
    EXPECT_EQ(storedDocuments("7")["L25"].label, "Renamed");
    EXPECT_EQ(storedDocuments("3").size(), kIndexed.at("3"));
    EXPECT_TRUE(storedDocuments("12").empty());

    queue("DELETE_PROFILE_INDEXES", "profile_id=3");
    queue("DELETE_PROFILE_INDEXES", "profile_id=44");
    drain();
    EXPECT_TRUE(storedDocuments("3").empty());
    EXPECT_EQ(storedDocuments("7").size(), kIndexed.at("7"));
}

TEST_F(IndexEventsTest, CategoryAndLabelEvents) {
    sql().execute("DELETE FROM infobase_labels_3 WHERE LESSON_ID=25");
    queue("UPDATE_ITEM_CATEGORIES", "profile_id=3\nitem_id=25");
    drain();
    Documents docs = storedDocuments("3");
    EXPECT_EQ(docs["L25"].categories, "0");
    EXPECT_EQ(docs["C25/801"].categories, "0");

    queue("DELETE_LABEL_CATEGORY", "category_id=12");
    drain();
    EXPECT_EQ(labelRows("3", "12"), 0u);
    EXPECT_EQ(labelRows("7", "12"), 0u);
    EXPECT_EQ(labelRows("12", "12"), 1u);
    EXPECT_EQ(storedDocuments("3")["L250"].categories, "0");
    EXPECT_EQ(storedDocuments("7")["L25"].categories, "7");
    EXPECT_EQ(storedDocuments("7")["C25/901"].categories, "7");
}

// Keep last: it stops the file's server and starts it again.
TEST_F(IndexEventsTest, ShutdownDuringAFullRebuildKeepsTheRowForTheNextStart) {
    // A first profile large enough that the shutdown arrives while it is being rebuilt. Its
    // bodies carry markup, so that each goes through the HTML parser (a body of bare paragraphs
    // is read directly and costs next to nothing).
    constexpr std::size_t kBulk = 6000;
    std::string body = "<h2>Bulk</h2><ul>";
    for (int i = 0; i < 12; ++i) {
        body += "<li>bulk <b>lesson</b> line " + std::to_string(i) + " with <i>some</i> words</li>";
    }
    body += "</ul>";
    std::string values;
    for (std::size_t id = 1000; id < 1000 + kBulk; ++id) {
        values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(id) + ", 9, 0, 'Bulk', '" +
                  body + "', '1001', '1001', '2009-01-01 10:00:00', '2009-01-01 10:00:00')";
    }
    sql().execute(
        "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
        "LAST_UPDATE_ON) VALUES " +
        values);
    sql().execute("UPDATE infobase_3 SET C_C=" + std::to_string(kBulk) + " WHERE ID=9");
    queue("REBUILD_ALL_INDEXES", "");
    const std::size_t from = logText().size();
    EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
    bool started = false;
    for (int i = 0; i < 6000 && !started; ++i) {
        started = logFrom(from).find("Indexing node 3#1000") != std::string::npos;
        if (!started) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(started) << logFrom(from);
    server->request("GET /shutdown HTTP/1.0\r\n\r\n");
    ASSERT_EQ(server->waitForExit(std::chrono::seconds(120)), 0);

    std::string log = logFrom(from);
    EXPECT_EQ(countOf(log, "Indexing node 3#"), kBulk + 7) << "profile 3 is finished";
    EXPECT_EQ(countOf(log, "Indexing node 7#"), 0u) << "profile 7 is not started";
    EXPECT_EQ(queued(), 1u);
    // Nothing of the stopped rebuild reached the index: it is as before the event.
    EXPECT_EQ(storedDocuments("3").size(), kIndexed.at("3"));
    EXPECT_EQ(storedDocuments("7").size(), kIndexed.at("7"));

    const std::size_t completed = countOf(logText(), "INFO  root - Completed.");
    server->start();
    ASSERT_TRUE(waitForCompleted(completed)) << logText();
    log = logFrom(from);
    EXPECT_EQ(countOf(log, "Indexing node 3#"), 2 * (kBulk + 7));
    EXPECT_EQ(countOf(log, "Indexing node 7#"), 2u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(storedDocuments("3").size(), kIndexed.at("3") + kBulk);
    EXPECT_EQ(storedDocuments("7").size(), kIndexed.at("7"));
}

}  // namespace
}  // namespace veltaro
