// A database outage under concurrent searches, against the real binary and a MariaDB of this
// file's own, paused with SIGSTOP: its port still takes connections but nothing answers,
// the way an unreachable database behaves. Request workers give up after their bounded wait
// (db.request_timeout_ms, 2000 here): each search answers "EMPTY" with its WARN, the
// control requests and the reports (/health, /metrics) answer at once, a stop is not held
// up, and the indexing worker waits the outage out, so the event queued meanwhile takes
// effect afterwards. Then the database stopped and started again in the middle of a stream
// of events: none is lost, none handled twice, and the queue drains by itself.
#include "db/SqlQuery.h"
#include "support/EventQueue.h"
#include "support/LogText.h"
#include "support/PrivateDatabaseServer.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::countOf;
using test::ServerProcess;

using test::kOk;
using test::kXmlHeader;
const std::string kSearch =
    "GET /search?qll=outage&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0 HTTP/1.0\r\n\r\n";
const std::string kSearchWarning =
    "WARN  root - An error occurred while processing the search query [outage].";
constexpr auto kWaitLimit = 2000ms;
constexpr int kSearches = 10;  // more than the 7 request workers
// Generous bounds on availability: a search must not wait much past its limit, a control
// request not at all.
constexpr auto kSearchBound = kWaitLimit + 2s;
constexpr auto kControlBound = 1s;
// The reports promise a second; the bound only catches one that waits for a worker or the
// database.
constexpr auto kReportBound = 1500ms;
using test::kPlainHeader;

const char* const kFixture[] = {
    "INSERT INTO profiles (ID, NAME, STATUS) VALUES (3, 'Support', 'ACTIVE')",
    "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T')",
    "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 3, 1)",
    "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES (100, 1, 0, 'Outages', '<p>What to do in an outage.</p>', '1001', '1001', "
    "'2007-02-01 10:00:00', '2007-02-02 10:00:00')",
    "INSERT INTO settings (NAME, VALUE) VALUES ('db.request_timeout_ms', '2000')",
    // A short pause, so that the stream of events below is over in seconds.
    "INSERT INTO settings (NAME, VALUE) VALUES ('queue.pause_ms', '100')",
};

struct Timed {
    std::string answer;
    Clock::duration took{};
};

class DatabaseOutageTest : public test::ServerSuite<DatabaseOutageTest> {
  protected:
    static void SetUpTestSuite() {
        root = std::make_unique<test::TempDir>("veltaro-outage");
        databaseServer = std::make_unique<test::PrivateDatabaseServer>(*root / "mariadb");
        startServer({.database = "e2e_outage",
                     .profiles = {3},
                     .rows =
                         [](SqlQuery& sql) {
                             for (const char* statement : kFixture) {
                                 sql.execute(statement);
                             }
                         },
                     .guidPrefix = "outage-",
                     .queued = {{"REBUILD_ALL_INDEXES", ""}}});
    }
    static void TearDownTestSuite() {
        if (databaseServer) {
            databaseServer->resume();
        }
        stopServer();
        databaseServer.reset();
        root.reset();
    }

    static Timed timed(const std::string& request) {
        const auto start = Clock::now();
        Timed result;
        result.answer = server->request(request);
        result.took = Clock::now() - start;
        return result;
    }

    // kSearches searches at once, each on a thread of its own, into `results`.
    static std::vector<std::thread> searchesAtOnce(std::vector<Timed>& results) {
        results.assign(kSearches, Timed{});
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back([&results, i] { results[i] = timed(kSearch); });
        }
        return threads;
    }

    static void join(std::vector<std::thread>& threads) {
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    static std::string searchAnswer() { return kXmlHeader + "total:1\r\npage:1\r\n"; }

    static std::unique_ptr<test::TempDir> root;
    static std::unique_ptr<test::PrivateDatabaseServer> databaseServer;
};
std::unique_ptr<test::TempDir> DatabaseOutageTest::root;
std::unique_ptr<test::PrivateDatabaseServer> DatabaseOutageTest::databaseServer;

TEST_F(DatabaseOutageTest, SearchesGiveUpWithinTheirBoundAndControlRequestsAnswerAtOnce) {
    // Every request worker holds an open "search" connection before the outage.
    std::vector<Timed> results;
    std::vector<std::thread> threads = searchesAtOnce(results);
    join(threads);
    for (const Timed& result : results) {
        ASSERT_EQ(result.answer.rfind(searchAnswer(), 0), 0u) << result.answer;
    }
    // An event queued before the outage and announced during it.
    database->sql().execute("UPDATE infobase_3 SET LABEL='Outages and after' WHERE ID=100");
    events->add("LESSON_UPDATE", "profile_id=3\nitem_id=100");

    const std::size_t from = server->logText().size();
    databaseServer->pause();
    threads = searchesAtOnce(results);
    std::this_thread::sleep_for(300ms);  // the searches are waiting for the database now
    const Timed status = timed("GET /status HTTP/1.0\r\n\r\n");
    const Timed version = timed("GET /version HTTP/1.0\r\n\r\n");
    const Timed indexRequest = timed("GET /index_request HTTP/1.0\r\n\r\n");
    const Timed health = timed("GET /health HTTP/1.0\r\n\r\n");
    const Timed metrics = timed("GET /metrics HTTP/1.0\r\n\r\n");
    std::this_thread::sleep_for(2s);  // a probe has now run past its budget
    const Timed healthLater = timed("GET /health HTTP/1.0\r\n\r\n");
    join(threads);
    databaseServer->resume();

    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    Clock::duration slowest{};
    for (const Timed& result : results) {
        slowest = std::max(slowest, result.took);
    }
    std::cout << "outage: slowest of " << kSearches << " searches " << ms(slowest) << " ms, /status "
              << ms(status.took) << " ms, /version " << ms(version.took) << " ms, /index_request "
              << ms(indexRequest.took) << " ms, /health " << ms(health.took) << " and "
              << ms(healthLater.took) << " ms, /metrics " << ms(metrics.took) << " ms" << std::endl;
    EXPECT_EQ(status.answer, kOk);
    EXPECT_LT(status.took, kControlBound);
    EXPECT_NE(version.answer.find("Content-type: text/plain"), std::string::npos) << version.answer;
    EXPECT_LT(version.took, kControlBound);
    EXPECT_EQ(indexRequest.answer, kOk);
    EXPECT_LT(indexRequest.took, kControlBound);
    for (const Timed* report : {&health, &metrics, &healthLater}) {
        EXPECT_EQ(report->answer.rfind(kPlainHeader, 0), 0u) << report->answer;
        EXPECT_LT(report->took, kReportBound) << ms(report->took) << " ms";
    }
    EXPECT_EQ(health.answer.rfind(kPlainHeader + "database:", 0), 0u) << health.answer;
    EXPECT_NE(metrics.answer.find("\nveltaro_database_up "), std::string::npos) << metrics.answer;
    EXPECT_EQ(healthLater.answer.rfind(kPlainHeader + "database:unreachable [No answer within 700 ms.]\n", 0),
              0u)
        << healthLater.answer;
    for (const Timed& result : results) {
        EXPECT_EQ(result.answer, kXmlHeader + "EMPTY");
        EXPECT_LT(result.took, kSearchBound)
            << std::chrono::duration_cast<std::chrono::milliseconds>(result.took).count() << " ms";
    }
    ASSERT_TRUE(server->waitForLog("Completed.", 60s));
    const std::string log = test::textFrom(server->logText(), from);
    EXPECT_EQ(countOf(log, kSearchWarning), static_cast<std::size_t>(kSearches)) << log;
    EXPECT_EQ(countOf(log, "ERROR root"), 0u) << log;

    // The database is back: the event has taken effect, and searches answer again once the
    // outage has been found over (at the latest one wait limit later).
    ASSERT_TRUE(events->drain(*server));
    const auto deadline = Clock::now() + 10s;
    std::string answer;
    while (Clock::now() < deadline) {
        answer = server->request(kSearch);
        if (answer.rfind(searchAnswer(), 0) == 0) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(answer.rfind(searchAnswer(), 0), 0u) << answer;
    EXPECT_NE(answer.find("Outages and after"), std::string::npos) << answer;
}

// A stream of 100 lesson updates, queued and announced once as the front end does; the
// database server is stopped in the middle of it and started again. No request comes from
// outside afterwards: the event task waits for the database, repeats the step the stop cut
// (the handling or the delete of a handled row) and goes on, so the queue drains by itself,
// every lesson is indexed with its new text, and every event is handled once.
TEST_F(DatabaseOutageTest, AStreamOfEventsOutlivesADatabaseStopAndRestart) {
    constexpr int kEvents = 100;
    constexpr int kFirst = 200;
    std::string rows;
    for (int i = 0; i < kEvents; ++i) {
        const std::string id = std::to_string(kFirst + i);
        rows += std::string(rows.empty() ? "" : ",") + "(" + id + ", 1, 0, 'Streamed " + id +
                "', '<p>One of a stream.</p>', '1001', '1001', '2007-02-01 10:00:00', '2007-02-02 10:00:00')";
    }
    database->sql().execute(
        "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
        "CREATED_ON, LAST_UPDATE_ON) VALUES " +
        rows);
    const std::string before = server->request("GET /metrics HTTP/1.0\r\n\r\n");
    const std::size_t from = server->logText().size();
    for (int i = 0; i < kEvents; ++i) {
        events->add("LESSON_UPDATE", "profile_id=3\nitem_id=" + std::to_string(kFirst + i));
    }
    EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);

    const std::string received = "Event [LESSON_UPDATE] received and being processed...";
    auto handledSoFar = [&] { return countOf(test::textFrom(server->logText(), from), received); };
    const auto streamStarted = Clock::now();
    while (handledSoFar() < 30 && Clock::now() - streamStarted < 60s) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(handledSoFar(), 30u) << test::textFrom(server->logText(), from);
    databaseServer->stop();
    std::this_thread::sleep_for(5s);
    databaseServer->start();
    const auto back = Clock::now();
    // The test's own connection died with the server; connect() finds that out.
    const test::DatabaseServer& facts = database->server();
    database->sql().connect(facts.host, database->name(), facts.user, facts.password);

    // Only watched from here: no /index_request.
    while (events->size() > 0 && Clock::now() - back < 90s) {
        std::this_thread::sleep_for(200ms);
    }
    const auto drained = Clock::now() - back;
    ASSERT_EQ(events->size(), 0u) << test::textFrom(server->logText(), from);
    EXPECT_LT(drained, 60s);
    ASSERT_TRUE(server->waitForLog("Completed.", 30s));
    const std::string log = test::textFrom(server->logText(), from);

    const std::size_t repeatedHandlings =
        countOf(log, "The connection to the database was lost while the following event was handled:");
    const std::size_t repeatedDeletes =
        countOf(log, "The connection to the database was lost while deleting the row of a handled event");
    std::cout << "stream: database back after 5 s of " << kEvents << " events, queue empty "
              << std::chrono::duration_cast<std::chrono::milliseconds>(drained).count()
              << " ms after its return; " << countOf(log, received) << " handler runs, " << repeatedHandlings
              << " repeated handlings, " << repeatedDeletes << " repeated deletes" << std::endl;
    EXPECT_EQ(countOf(log, "ERROR root"), 0u) << log;
    EXPECT_EQ(countOf(log, "An error occurred while processing the following event:"), 0u) << log;
    // Each row was taken once; a handling cut by the stop was repeated within its task.
    EXPECT_EQ(countOf(log, received), kEvents + repeatedHandlings) << log;
    auto handledCount = [](const std::string& metrics, const std::string& outcome) {
        const std::string series =
            "veltaro_events_total{type=\"LESSON_UPDATE\",outcome=\"" + outcome + "\"} ";
        const std::size_t at = metrics.find(series);
        return at == std::string::npos ? 0L : std::stol(metrics.substr(at + series.size()));
    };
    const std::string after = server->request("GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(handledCount(after, "handled") - handledCount(before, "handled"), kEvents) << after;
    EXPECT_EQ(handledCount(after, "failed") - handledCount(before, "failed"), 0) << after;

    // Every lesson is found with its new text: none was lost.
    const std::string answer = server->request(
        "GET /search?qll=streamed&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind(kXmlHeader + "total:" + std::to_string(kEvents) + "\r\n", 0), 0u)
        << answer.substr(0, 300);
}

TEST_F(DatabaseOutageTest, StopDuringAnOutageIsNotHeldUpBySearches) {
    databaseServer->pause();
    std::vector<Timed> results;
    std::vector<std::thread> threads = searchesAtOnce(results);
    std::this_thread::sleep_for(300ms);
    // Sent over the wire: the command line's `stop` reads the settings table first, which
    // waits for the database like every start.
    const auto start = Clock::now();
    EXPECT_EQ(server->request("GET /shutdown HTTP/1.0\r\n\r\n"), kOk);
    const int status = server->waitForExit(60s);
    const auto took = Clock::now() - start;
    join(threads);
    databaseServer->resume();
    std::cout << "outage: stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms" << std::endl;
    EXPECT_EQ(status, 0) << server->logText();
    EXPECT_LT(took, kSearchBound + 5s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_NE(server->logText().find("Server shutdown gracefully."), std::string::npos);
}

}  // namespace
}  // namespace veltaro
