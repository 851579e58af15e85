// Newest first across commits on the real server: rounds that each make one lesson the newest
// as the front end does (its LAST_UPDATE_ON, a LESSON_UPDATE row, /index_request), wait until
// the queue is drained and then search newest first. Every commit gives the server a new
// reader, often where the last one was; each answer must be sorted by its own commit.
#include "db/SqlQuery.h"
#include "support/EventQueue.h"
#include "support/ServerProcess.h"
#include "support/TcpClient.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 120;
constexpr int kClients = 6;   // searches after each round, side by side
constexpr int kLessons = 25;  // ids 100 .. 124 at first; every third round adds one

struct Record {
    std::string item;
    std::string lastModified;
};

// The lesson record lines of a search answer, in answer order.
std::vector<Record> records(const std::string& answer) {
    std::vector<Record> result;
    const std::size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos) {
        return result;
    }
    std::istringstream lines(answer.substr(body + 4));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("1#", 0) != 0) {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '#')) {
            fields.push_back(field);
        }
        result.push_back({fields.at(2), fields.at(5)});
    }
    return result;
}

bool inOrder(const std::vector<Record>& found) {
    for (std::size_t i = 1; i < found.size(); ++i) {
        if (found[i].lastModified > found[i - 1].lastModified) {
            return false;
        }
    }
    return true;
}

std::string times(const std::vector<Record>& found) {
    std::string text;
    for (const Record& record : found) {
        text += record.lastModified + " ";
    }
    return text;
}

std::string lessonRow(int id, const std::string& time) {
    return "(" + std::to_string(id) + ", 1, 0, 'Lesson " + std::to_string(id) +
           "', '<p>Ordered lesson about routers.</p>', '1001', '1001', '2024-01-01 10:00:00', '" + time +
           "')";
}

class NewestFirstTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        database = std::make_unique<test::TestDatabase>("e2e_newest_first", std::vector<int>{5});
        SqlQuery& sql = database->sql();
        sql.execute("INSERT INTO profiles (ID, NAME, STATUS) VALUES (5, 'Ordered', 'ACTIVE')");
        sql.execute("INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T')");
        sql.execute("INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 5, 1)");
        sql.execute(
            "INSERT INTO settings (NAME, VALUE) VALUES ('queue.pause_ms', '0'), ('qvserver.linger_ms', '0')");
        std::string values;
        for (int id = 100; id < 100 + kLessons; ++id) {
            char time[32];
            std::snprintf(time, sizeof(time), "2024-01-%02d 10:00:00", 1 + (id - 100));
            values += (values.empty() ? "" : ",") + lessonRow(id, time);
        }
        sql.execute(
            "INSERT INTO infobase_5 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
            "CREATED_ON, "
            "LAST_UPDATE_ON) VALUES " +
            values);
        events = std::make_unique<test::EventQueue>(*database, "newest-");
        events->add("REBUILD_ALL_INDEXES", "");
        server = std::make_unique<test::ServerProcess>(*database);
        server->start();
        ASSERT_TRUE(events->drain(*server)) << server->logText();
    }
    static void TearDownTestSuite() {
        if (server) {
            server->stopIfRunning();
        }
        server.reset();
        events.reset();
        database.reset();
    }

    // The first page of a newest-first search ("" when the server does not answer).
    static std::string newestFirst() {
        try {
            test::TcpClient client(server->port());
            client.send(
                "GET /search?qll=routers&srt=1&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0 HTTP/1.0\r\n\r\n");
            return client.receiveAll(60s);
        } catch (const std::exception&) {
            return "";
        }
    }

    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<test::EventQueue> events;
    static std::unique_ptr<test::ServerProcess> server;
};
std::unique_ptr<test::TestDatabase> NewestFirstTest::database;
std::unique_ptr<test::EventQueue> NewestFirstTest::events;
std::unique_ptr<test::ServerProcess> NewestFirstTest::server;

// Newest-first searches from a few clients the whole time, so that readers are opened and let
// go on several request workers while the rounds commit, as under traffic. Every page they get
// must be in order. Stops and joins its clients when it leaves scope, however the test ends.
class Traffic {
  public:
    explicit Traffic(int clients) {
        for (int client = 0; client < clients; ++client) {
            threads_.emplace_back([this] {
                while (!done_.load()) {
                    const std::string answer = NewestFirstTest::newestFirst();
                    const std::vector<Record> found = records(answer);
                    ++searches_;
                    if (found.empty()) {
                        ++failed_;
                    } else if (!inOrder(found) && unordered_++ < 3) {
                        ADD_FAILURE() << "a page out of order beside the rounds: " << answer.substr(0, 600);
                    }
                }
            });
        }
    }
    ~Traffic() { stop(); }
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    void stop() {
        done_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    int searches() const { return searches_.load(); }
    int unordered() const { return unordered_.load(); }
    int failed() const { return failed_.load(); }

  private:
    std::atomic<bool> done_{false};
    std::atomic<int> searches_{0};
    std::atomic<int> unordered_{0};
    std::atomic<int> failed_{0};
    std::vector<std::thread> threads_;
};

// The WARN and ERROR entries of the log (each with its continuation lines), and how many of
// the search failures among them are other than the library's "read past EOF".
std::string warnings(const std::string& log, int& otherFailures) {
    std::string text;
    std::istringstream lines(log);
    bool inWarning = false;
    bool searchFailure = false;
    otherFailures = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("20", 0) == 0) {
            inWarning = line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos;
            searchFailure =
                line.find("An error occurred while processing the search query") != std::string::npos;
            otherFailures += inWarning && !searchFailure ? 1 : 0;
        } else if (searchFailure && line.find("read past EOF") == std::string::npos) {
            ++otherFailures;
        }
        if (inWarning) {
            text += line + "\n";
        }
    }
    return text;
}

TEST_F(NewestFirstTest, EachRoundsNewestLessonLeadsAnOrderedAnswer) {
    SqlQuery& sql = database->sql();
    int lessons = kLessons;
    int wrong = 0;
    Traffic traffic(kClients);
    for (int round = 0; round < kRounds; ++round) {
        char time[32];
        std::snprintf(time, sizeof(time), "2025-01-01 %02d:%02d:00", round / 60, round % 60);
        const std::string item = std::to_string(100 + (round * 7) % lessons);
        sql.execute("UPDATE infobase_5 SET LAST_UPDATE_ON='" + std::string(time) + "' WHERE ID=" + item);
        events->add("LESSON_UPDATE", "profile_id=5\nitem_id=" + item);
        if (round % 3 == 2) {
            // The index grows too, so that stale sort data would be read past its end.
            const int added = 100 + lessons++;
            sql.execute(
                "INSERT INTO infobase_5 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
                "CREATED_ON, LAST_UPDATE_ON) VALUES " +
                lessonRow(added, "2023-06-01 10:00:00"));
            events->add("LESSON_UPDATE", "profile_id=5\nitem_id=" + std::to_string(added));
        }
        ASSERT_TRUE(events->drain(*server)) << "round " << round << "\n" << server->logText();

        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "20250101%02d%02d00", round / 60, round % 60);
        std::vector<Record> found = records(newestFirst());
        if (found.empty()) {
            // A search failed by the library's commit race (see below) is asked once more.
            found = records(newestFirst());
        }
        const bool leads =
            !found.empty() && found.front().item == item && found.front().lastModified == stamp;
        const bool ordered = inOrder(found);
        wrong += leads && ordered ? 0 : 1;
        EXPECT_TRUE(leads && ordered) << "round " << round << ": lesson " << item << " at " << stamp
                                      << " should lead: " << times(found);
        ASSERT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"),
                  "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/plain\r\n\r\nOK")
            << "the server stopped answering at round " << round;
    }
    traffic.stop();
    EXPECT_EQ(wrong, 0) << "of " << kRounds << " rounds";
    EXPECT_EQ(traffic.unordered(), 0) << "of " << traffic.searches() << " searches beside the rounds";
    EXPECT_GT(traffic.searches(), traffic.failed());
    // Searches beside the rounds may fail with "read past EOF": CLucene 2.3 now and then
    // reads a reader opened during a commit past the end of a file (seen with a reader opened
    // for each search too, and before the searcher was shared). Every other failure counts.
    int otherFailures = 0;
    const std::string logged = warnings(server->logText(), otherFailures);
    EXPECT_EQ(otherFailures, 0) << logged;
    if (traffic.failed() > 0) {
        std::cout << traffic.failed() << " of " << traffic.searches()
                  << " searches beside the rounds failed with the library's \"read past EOF\"\n";
    }
}

}  // namespace
}  // namespace veltaro
