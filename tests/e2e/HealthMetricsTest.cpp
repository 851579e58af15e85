// /health and /metrics through the real server, on a MariaDB of the file's own, which the
// last cases stop and pause: both answers come without the database, and quickly. What they
// tell of the database and the index is refreshed every second in the background, so the
// cases wait (a few seconds at most) for a change to show.
#include "index/IndexBuilder.h"
#include "support/EventQueue.h"
#include "support/PrivateDatabaseServer.h"
#include "support/ProfileFixture.h"
#include "support/ProfileIndex.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using test::ServerProcess;
using Clock = std::chrono::steady_clock;

const std::string& kPlain = test::kPlainHeader;
// The reports promise a second and wait for nothing; generous here, so that a loaded machine
// does not fail the test, yet far below the 700 ms budget of a probe plus any wait for it.
constexpr auto kAnswerBound = std::chrono::milliseconds(1500);
// How long a change may take to show in the reports: a round of the background refresh (one
// second) and a probe's budget, with room to spare.
constexpr auto kRefreshBound = std::chrono::seconds(10);
const std::string kSearch = "GET /search?srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0&qll=";

// The body of an answer with the plain-text header, "" (and a test failure) otherwise.
std::string bodyOf(const std::string& answer) {
    if (answer.rfind(kPlain, 0) != 0) {
        ADD_FAILURE() << "not a plain-text answer: " << answer;
        return "";
    }
    return answer.substr(kPlain.size());
}

// The lines of /health as name -> value, in order of appearance in `names`.
std::map<std::string, std::string> healthLines(const std::string& body,
                                               std::vector<std::string>* names = nullptr) {
    std::map<std::string, std::string> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        EXPECT_NE(colon, std::string::npos) << line;
        lines[line.substr(0, colon)] = line.substr(colon + 1);
        if (names != nullptr) {
            names->push_back(line.substr(0, colon));
        }
    }
    return lines;
}

// The samples of a Prometheus text body by series ("name{labels}"), checking the format on
// the way: HELP and TYPE before each family's samples, every sample "series value", a line
// feed after the last line.
std::map<std::string, double> samplesOf(const std::string& body) {
    std::map<std::string, double> samples;
    EXPECT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? (-?[0-9.e+]+))");
    const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
    std::string family;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (line.rfind("# HELP ", 0) == 0) {
            continue;
        }
        if (std::regex_match(line, match, type)) {
            family = match[1];
            continue;
        }
        if (!std::regex_match(line, match, sample)) {
            ADD_FAILURE() << "not a sample line: [" << line << "]";
            continue;
        }
        EXPECT_EQ(std::string(match[1]).rfind(family, 0), 0u) << line << " outside its family " << family;
        samples[std::string(match[1]) + std::string(match[2])] = std::stod(match[4]);
    }
    return samples;
}

// One series of `samples`; a test failure naming it (and -1) when it is absent.
double sampleOf(const std::map<std::string, double>& samples, const std::string& series) {
    const auto it = samples.find(series);
    if (it == samples.end()) {
        std::string present;
        for (const auto& [name, value] : samples) {
            present += "\n  " + name;
        }
        ADD_FAILURE() << "no sample " << series << "; present:" << present;
        return -1;
    }
    return it->second;
}

class HealthMetricsTest : public test::ServerSuite<HealthMetricsTest> {
  protected:
    static void SetUpTestSuite() {
        root = std::make_unique<test::TempDir>("veltaro-health");
        databaseServer = std::make_unique<test::PrivateDatabaseServer>(*root / "mariadb");
        startServer({.database = "e2e_health",
                     .profiles = {3, 7, 12},
                     .rows =
                         [](SqlQuery& sql) {
                             test::loadProfileFixture(sql);
                             sql.execute(
                                 "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, "
                                 "'editor', 'T')");
                             sql.execute(
                                 "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES "
                                 "(7, 3, 1)");
                         },
                     .guidPrefix = "health-",
                     .drain = false});
    }
    static void TearDownTestSuite() {
        if (server) {
            server->kill();  // killed: `stop` would wait for a database that may be down
        }
        stopServer();
        databaseServer.reset();
        root.reset();
    }

    std::string health() const { return bodyOf(server->request("GET /health HTTP/1.0\r\n\r\n")); }
    // The lines of /health once `holds` is true of them (the last ones read, and a test
    // failure, when it is not within kRefreshBound).
    std::map<std::string, std::string> healthOnce(
        const std::function<bool(const std::map<std::string, std::string>&)>& holds) const {
        const auto until = Clock::now() + kRefreshBound;
        std::map<std::string, std::string> lines = healthLines(health());
        while (!holds(lines) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lines = healthLines(health());
        }
        EXPECT_TRUE(holds(lines)) << "not within " << kRefreshBound.count() << " s";
        return lines;
    }
    static std::function<bool(const std::map<std::string, std::string>&)> lineIs(const std::string& name,
                                                                                 const std::string& value) {
        return [name, value](const std::map<std::string, std::string>& lines) {
            return lines.count(name) != 0 && lines.at(name) == value;
        };
    }
    std::string metrics() const { return bodyOf(server->request("GET /metrics HTTP/1.0\r\n\r\n")); }

    static std::unique_ptr<test::TempDir> root;
    static std::unique_ptr<test::PrivateDatabaseServer> databaseServer;
};
std::unique_ptr<test::TempDir> HealthMetricsTest::root;
std::unique_ptr<test::PrivateDatabaseServer> HealthMetricsTest::databaseServer;

// The cases run in the order written: the first ones with the database up, the last ones
// stop and pause it.

TEST_F(HealthMetricsTest, HealthBeforeAnyEvent) {
    std::vector<std::string> names;
    const auto lines = healthLines(health(), &names);
    EXPECT_EQ(names, (std::vector<std::string>{"database", "database.probe_age_ms", "index.documents",
                                               "index.segments", "index.version", "index.size_bytes",
                                               "index.writable", "queue.rows", "queue.oldest_age_seconds",
                                               "last_event.type", "last_event.ids", "last_event.result",
                                               "last_event.time", "rebuild.state"}));
    EXPECT_EQ(lines.at("database"), "reachable");
    // Probed at most a round ago (generous).
    EXPECT_TRUE(std::regex_match(lines.at("database.probe_age_ms"), std::regex("[0-9]+")))
        << lines.at("database.probe_age_ms");
    EXPECT_LT(std::stoll(lines.at("database.probe_age_ms")), 5000);
    EXPECT_EQ(lines.at("index.documents"), "0");
    EXPECT_EQ(lines.at("index.writable"), "yes");
    EXPECT_EQ(lines.at("queue.rows"), "0");
    EXPECT_EQ(lines.at("queue.oldest_age_seconds"), "none");
    EXPECT_EQ(lines.at("last_event.type"), "none");
    EXPECT_EQ(lines.at("last_event.result"), "none");
    EXPECT_EQ(lines.at("rebuild.state"), "none");
    EXPECT_EQ(lines.count("rebuild.lessons"), 0u);
}

TEST_F(HealthMetricsTest, HealthFollowsTheIndexTheQueueAndTheLastEvent) {
    events->add("REBUILD_ALL_INDEXES", "");
    ASSERT_TRUE(events->drain(*server)) << server->logText();
    test::openIndexAt(server->indexDir());
    IndexReaderHandle reader = IndexBuilder::openReader();
    const int documents = reader.reader().numDocs();
    const auto version = reader.reader().getVersion();
    reader.close();
    ASSERT_GT(documents, 0);

    auto lines = healthOnce(lineIs("index.version", std::to_string(version)));
    EXPECT_EQ(lines.at("index.documents"), std::to_string(documents));
    EXPECT_EQ(lines.at("index.version"), std::to_string(version));
    EXPECT_GE(std::stoll(lines.at("index.segments")), 1);
    EXPECT_GT(std::stoll(lines.at("index.size_bytes")), 0);
    EXPECT_EQ(lines.at("last_event.type"), "REBUILD_ALL_INDEXES");
    EXPECT_EQ(lines.at("last_event.ids"), "");
    EXPECT_EQ(lines.at("last_event.result"), "handled");
    // The rebuild's own lines: all done, none left.
    EXPECT_EQ(lines.at("rebuild.state"), "ended");
    EXPECT_EQ(lines.at("rebuild.of"), "all profiles");
    const std::regex doneOfTotal("([0-9]+)/([0-9]+)");
    std::smatch lessons;
    ASSERT_TRUE(std::regex_match(lines.at("rebuild.lessons"), lessons, doneOfTotal))
        << lines.at("rebuild.lessons");
    EXPECT_LE(std::stoi(lessons[1]), std::stoi(lessons[2]));
    EXPECT_GT(std::stoi(lessons[1]), 0);
    std::smatch comments;
    ASSERT_TRUE(std::regex_match(lines.at("rebuild.comments"), comments, doneOfTotal))
        << lines.at("rebuild.comments");
    EXPECT_LE(std::stoi(comments[1]), std::stoi(comments[2]));
    EXPECT_EQ(std::stoi(lessons[1]) + std::stoi(comments[1]), documents);
    EXPECT_EQ(lines.at("rebuild.failures"), "0");
    EXPECT_EQ(lines.at("rebuild.seconds_left"), "none");
    EXPECT_TRUE(std::regex_match(lines.at("last_event.time"), std::regex("20[0-9]{12}")))
        << lines.at("last_event.time");

    // A failing event: its message fields that are ids, and the error on the same line.
    events->add("LESSON_UPDATE", "profile_id=3\nitem_id=5\nnote=not an id");
    ASSERT_TRUE(events->drain(*server)) << server->logText();
    lines = healthLines(health());
    EXPECT_EQ(lines.at("last_event.type"), "LESSON_UPDATE");
    EXPECT_EQ(lines.at("last_event.ids"), "item_id=5 profile_id=3");
    EXPECT_EQ(lines.at("last_event.result"), "failed [Item ID less than 100. Ignoring.]");

    // A row the server has not been told about: counted, with the age of the oldest.
    database->sql().execute(
        "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES "
        "('health-old', 'LABEL_ADD', NULL, NOW() - INTERVAL 2 HOUR), "
        "('health-new', 'LABEL_ADD', NULL, NOW())");
    lines = healthOnce(lineIs("queue.rows", "2"));
    EXPECT_EQ(lines.at("queue.rows"), "2");
    const long long age = std::stoll(lines.at("queue.oldest_age_seconds"));
    EXPECT_GE(age, 7200);
    EXPECT_LT(age, 7200 + 600);
    ASSERT_TRUE(events->drain(*server)) << server->logText();
    healthOnce(lineIs("queue.rows", "0"));
}

TEST_F(HealthMetricsTest, MetricsCountRequestsSearchesAndEvents) {
    // The queue drained by the case before, as the probe has seen it.
    healthOnce(lineIs("queue.rows", "0"));
    const auto before = samplesOf(metrics());
    EXPECT_EQ(server->request(kSearch + "router HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    // Text the query parser refuses answers EMPTY.
    const std::string refused = server->request(kSearch + "%28x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(refused.substr(refused.size() - 5), "EMPTY");
    EXPECT_EQ(server->request("GET /nothing HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kPlain + "OK");
    const auto after = samplesOf(metrics());

    auto delta = [&](const std::string& series) {
        const double was = before.count(series) != 0 ? before.at(series) : 0;
        EXPECT_EQ(after.count(series), 1u) << series;
        return after.count(series) != 0 ? after.at(series) - was : -1;
    };
    EXPECT_EQ(delta("veltaro_requests_total{path=\"/search\"}"), 2);
    EXPECT_EQ(delta("veltaro_requests_total{path=\"other\"}"), 1);
    EXPECT_EQ(delta("veltaro_requests_total{path=\"/status\"}"), 1);
    EXPECT_EQ(delta("veltaro_requests_total{path=\"/metrics\"}"), 1);  // the first scrape
    EXPECT_EQ(delta("veltaro_search_duration_seconds_count"), 2);
    EXPECT_EQ(delta("veltaro_search_duration_seconds_bucket{le=\"+Inf\"}"), 2);
    EXPECT_EQ(delta("veltaro_search_empty_total"), 1);
    EXPECT_GT(delta("veltaro_search_duration_seconds_sum"), 0);
    // Buckets are cumulative.
    EXPECT_LE(sampleOf(after, "veltaro_search_duration_seconds_bucket{le=\"0.005\"}"),
              sampleOf(after, "veltaro_search_duration_seconds_bucket{le=\"10\"}"));

    EXPECT_EQ(sampleOf(after, "veltaro_events_total{type=\"REBUILD_ALL_INDEXES\",outcome=\"handled\"}"), 1);
    EXPECT_EQ(sampleOf(after, "veltaro_events_total{type=\"LESSON_UPDATE\",outcome=\"failed\"}"), 1);
    EXPECT_EQ(sampleOf(after, "veltaro_events_total{type=\"LABEL_ADD\",outcome=\"handled\"}"), 2);
    EXPECT_EQ(sampleOf(after, "veltaro_database_up"), 1);
    EXPECT_GE(sampleOf(after, "veltaro_database_probe_age_seconds"), 0);
    EXPECT_LT(sampleOf(after, "veltaro_database_probe_age_seconds"), 5);
    EXPECT_EQ(sampleOf(after, "veltaro_queue_rows"), 0);
    EXPECT_EQ(sampleOf(after, "veltaro_index_documents"),
              std::stod(healthLines(health()).at("index.documents")));
    EXPECT_GT(sampleOf(after, "process_resident_memory_bytes"), 1e6);
    EXPECT_EQ(sampleOf(after, "veltaro_rebuild_running"), 0);
    EXPECT_EQ(sampleOf(after, "veltaro_index_writable"), 1);
    EXPECT_EQ(sampleOf(after, "veltaro_log_lines_dropped_total"), 0);
    EXPECT_EQ(sampleOf(after, "veltaro_rebuild_lessons_done"),
              sampleOf(after, "veltaro_rebuild_lessons_total"));
    EXPECT_EQ(
        sampleOf(after, "veltaro_rebuild_comments_done") + sampleOf(after, "veltaro_rebuild_lessons_done"),
        sampleOf(after, "veltaro_index_documents"));
    EXPECT_EQ(after.count("veltaro_rebuild_seconds_left"), 0u);
}

TEST_F(HealthMetricsTest, AnUnknownEventTypeIsCountedAsUnknown) {
    events->add("NO_SUCH\nTYPE", "");
    ASSERT_TRUE(events->drain(*server)) << server->logText();
    const auto samples = samplesOf(metrics());
    EXPECT_EQ(sampleOf(samples, "veltaro_events_total{type=\"unknown\",outcome=\"handled\"}"), 1);
    // The type itself is on /health, kept on its one line.
    EXPECT_EQ(healthLines(health()).at("last_event.type"), "NO_SUCH\\nTYPE");
}

TEST_F(HealthMetricsTest, BothAnswerQuicklyWithTheDatabaseStoppedAndHanging) {
    const std::string documents = healthLines(health()).at("index.documents");
    struct Case {
        const char* name;
        void (*down)();
        const char* reason;
    };
    const Case cases[] = {
        {"stopped", [] { databaseServer->stop(); }, "unreachable [Can't connect to"},
        {"paused", [] { databaseServer->pause(); }, "unreachable [No answer within 700 ms.]"},
    };
    for (const Case& c : cases) {
        c.down();
        // Every answer comes at once, before the probe has found the database down and after.
        const auto downSince = Clock::now();
        std::map<std::string, std::string> lines;
        for (;;) {
            const auto started = Clock::now();
            lines = healthLines(health());
            EXPECT_LT(Clock::now() - started, kAnswerBound) << c.name;
            if (lines.at("database").rfind(c.reason, 0) == 0 || Clock::now() - downSince > kRefreshBound) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(lines.at("database").rfind(c.reason, 0), 0u) << c.name << ": " << lines.at("database");
        EXPECT_EQ(lines.at("index.documents"), documents) << c.name;
        EXPECT_EQ(lines.at("queue.rows"), "unknown") << c.name;
        EXPECT_EQ(lines.at("queue.oldest_age_seconds"), "unknown") << c.name;

        auto started = Clock::now();
        const auto samples = samplesOf(metrics());
        EXPECT_LT(Clock::now() - started, kAnswerBound) << c.name;
        EXPECT_EQ(sampleOf(samples, "veltaro_database_up"), 0) << c.name;
        EXPECT_EQ(samples.count("veltaro_queue_rows"), 0u) << c.name;
        EXPECT_EQ(sampleOf(samples, "veltaro_index_documents"), std::stod(documents)) << c.name;
        EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kPlain + "OK") << c.name;

        if (std::string(c.name) == "paused") {
            databaseServer->resume();
        } else {
            databaseServer->start();
        }
        healthOnce(lineIs("database", "reachable"));
    }
}

}  // namespace
}  // namespace veltaro
