#include "db/SqlQuery.h"
#include "support/LogText.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using test::countOf;
using test::ServerProcess;

using test::kOk;

// The event queue drained by the real server: rows put into process_events_queue by hand,
// one /index_request, and the chain of tasks that follows.
class EventQueueTest : public test::ServerSuite<EventQueueTest> {
  protected:
    static void SetUpTestSuite() {
        startServer({.database = "e2e_events", .drain = false});
        // The start-up task finds the queue empty.
        ASSERT_TRUE(waitForCount("INFO  root - Completed.", 1));
    }
    static void TearDownTestSuite() { stopServer(); }

    static void insert(const std::string& guid, const std::string& type, const std::string& entryDateTime) {
        database->sql().execute(
            "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES (?, ?, ?, "
            "?)",
            {guid, type, "profile_id=1\nitem_id=123", entryDateTime});
    }
    static std::vector<std::string> queued() {
        std::vector<std::string> guids;
        ResultSet rows =
            database->sql().executeQuery("SELECT GUID FROM process_events_queue ORDER BY ENTRY_DATE_TIME");
        while (rows.next()) {
            guids.push_back(rows.get("GUID").value_or("null"));
        }
        return guids;
    }
    // Waits (generously) until the log holds `part` at least `n` times.
    static bool waitForCount(const std::string& part, std::size_t n) {
        for (int i = 0; i < 1200; ++i) {
            if (countOf(server->logText(), part) >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The event task's lines of the log from byte `from` on, as "LEVEL  root - message".
    static std::vector<std::string> taskLines(std::size_t from) {
        std::vector<std::string> lines;
        std::istringstream in(server->logText().substr(from));
        std::string line;
        while (std::getline(in, line)) {
            for (const char* part : {"Querying task queue...", "received and being processed...",
                                     "Unknown event type", "Completed.", "Interrupted exception resulted:",
                                     "An error occurred while processing", "ProcessEventTask"}) {
                if (line.find(part) != std::string::npos) {
                    std::size_t level = line.find("] ");
                    lines.push_back(level == std::string::npos ? line : line.substr(level + 2));
                    break;
                }
            }
        }
        return lines;
    }
};

TEST_F(EventQueueTest, OneRequestDrainsTheQueueInOrder) {
    insert("third", "lesson_update", "2007-05-01 10:00:02");
    insert("first", "ATTACHMENT_ADD", "2007-05-01 10:00:00");
    insert("second", "LABEL_ADD", "2007-05-01 10:00:01");
    const std::size_t from = server->logText().size();
    const std::size_t completed = countOf(server->logText(), "INFO  root - Completed.");

    EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
    ASSERT_TRUE(waitForCount("INFO  root - Completed.", completed + 1)) << server->logText();
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(taskLines(from), (std::vector<std::string>{
                                   "INFO  root - Querying task queue...",
                                   "INFO  root - Event [ATTACHMENT_ADD] received and being processed...",
                                   "INFO  root - Querying task queue...",
                                   "INFO  root - Event [LABEL_ADD] received and being processed...",
                                   "INFO  root - Querying task queue...",
                                   "INFO  root - Event [lesson_update] received and being processed...",
                                   "WARN  root - Unknown event type [lesson_update].",
                                   "INFO  root - Querying task queue...",
                                   "INFO  root - Completed.",
                               }))
        << server->logText().substr(from);
}

// Keep last: it stops the file's server and starts it again.
TEST_F(EventQueueTest, ShutdownDuringAnEventKeepsItsRowForTheNextStart) {
    // Enough rows that the chain is still running when the shutdown arrives.
    const std::vector<std::string> guids = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};
    for (std::size_t i = 0; i < guids.size(); ++i) {
        insert(guids[i], i % 2 == 0 ? "LABEL_ADD" : "LABEL_RENAME", "2007-05-02 10:00:0" + std::to_string(i));
    }
    const std::size_t from = server->logText().size();
    EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
    ASSERT_TRUE(waitForCount("received and being processed...",
                             countOf(server->logText(), "received and being processed...") + 1));
    server->request("GET /shutdown HTTP/1.0\r\n\r\n");
    ASSERT_EQ(server->waitForExit(), 0);

    const std::string log = server->logText().substr(from);
    const std::size_t handled = countOf(log, "received and being processed...");
    const std::vector<std::string> left = queued();
    ASSERT_FALSE(left.empty()) << log;
    // Rows leave in order; the row whose pause was interrupted stays with those after it.
    const std::size_t deleted = guids.size() - left.size();
    EXPECT_EQ(left,
              std::vector<std::string>(guids.begin() + static_cast<std::ptrdiff_t>(deleted), guids.end()));
    if (countOf(log, "INFO  root - Interrupted exception resulted:") == 1) {
        EXPECT_EQ(deleted, handled - 1) << log;
        EXPECT_EQ(countOf(log, "ProcessEventTask"), 0u) << log;
    } else {
        // Stopped after the last DELETE (its request may then find the server closed).
        EXPECT_EQ(deleted, handled) << log;
    }
    EXPECT_EQ(countOf(log, "An error occurred while processing"), 0u) << log;

    // The next start's first task takes the kept row; the chain drains the rest.
    const std::size_t completed = countOf(server->logText(), "INFO  root - Completed.");
    server->start();
    ASSERT_TRUE(waitForCount("INFO  root - Completed.", completed + 1)) << server->logText();
    EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace veltaro
