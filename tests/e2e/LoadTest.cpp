// Load on the real binary over loopback: 500 client connections within a few seconds, a mix
// of /search, /status and /index_request, sent while the indexing worker processes a queue of
// lesson events. Every well-formed request must get its whole answer, the server must still
// answer afterwards, every event must have been processed, and the server's resident memory
// must come back near its level before the load. Then 2,000 connections that hold still
// beside the same traffic: none may keep /status from answering within a second. Bounded: a
// fixed number of requests; the one timing assertion is that second.
#include "db/SqlQuery.h"
#include "support/EventQueue.h"
#include "support/LogText.h"
#include "support/ResidentSize.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TcpClient.h"
#include "support/TestDatabase.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using test::ServerProcess;
using namespace std::chrono_literals;

using test::kOk;
using test::kXmlHeader;
constexpr int kProfile = 5;
constexpr int kLessons = 120;  // ids 100 .. 219, all below root 1
constexpr int kConnections = 500;
constexpr int kClients = 20;  // threads, each with its share of the connections, one at a time
constexpr int kEvents = 12;   // about six seconds of indexing work at two events a second
constexpr int kIdleConnections = 2000;

// The process of `server`: the qvserver whose working directory is the server's bin/.
pid_t serverPid(const ServerProcess& server) {
    const std::filesystem::path bin = std::filesystem::canonical(server.root() / "bin");
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "cwd", error) != bin || error) {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (arguments.find(std::string("start\0", 6)) != std::string::npos) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

// True when `answer` is a whole search answer for a page of `pageSize`: header, the two
// counting lines and one record plus one excerpt line per hit of the page, nothing cut off.
bool completeSearchAnswer(const std::string& answer, int page, int pageSize, std::string& why) {
    if (answer.rfind(kXmlHeader, 0) != 0) {
        why = "no search header";
        return false;
    }
    const std::string body = answer.substr(kXmlHeader.size());
    if (body.rfind("total:", 0) != 0 || body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0) {
        why = "body not framed by total: and a line end";
        return false;
    }
    const long total = std::stol(body.substr(6));
    const long shown = std::max(0L, std::min<long>(total - static_cast<long>(page - 1) * pageSize, pageSize));
    if (body.find("\r\npage:" + std::to_string(page) + "\r\n") == std::string::npos) {
        why = "no page line";
        return false;
    }
    if (test::countOf(body, "\r\n") != static_cast<std::size_t>(2 + 2 * shown)) {
        why = "expected " + std::to_string(2 + 2 * shown) + " lines";
        return false;
    }
    return true;
}

class LoadTest : public test::ServerSuite<LoadTest> {
  protected:
    static void SetUpTestSuite() {
        rlimit files{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
        files.rlim_cur = files.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
        ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kIdleConnections + 500));
        startServer({.database = "e2e_load",
                     .profiles = {kProfile},
                     .rows = [](SqlQuery& sql) { loadRows(sql); },
                     .guidPrefix = "load-",
                     .queued = {{"REBUILD_ALL_INDEXES", ""}}});
    }
    static void loadRows(SqlQuery& sql) {
        sql.execute("INSERT INTO profiles (ID, NAME, STATUS) VALUES (5, 'Load', 'ACTIVE')");
        sql.execute("INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T')");
        sql.execute("INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 5, 1)");
        std::string values;
        for (int id = 100; id < 100 + kLessons; ++id) {
            values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(id) + ", 1, 0, 'Lesson " +
                      std::to_string(id) + "', '<p>Routers forward packets, lesson " + std::to_string(id) +
                      " explains <b>routing</b> tables and networks.</p>', '1001', '1001', "
                      "'2024-01-01 10:00:00', '2024-01-02 10:00:00')";
        }
        sql.execute(
            "INSERT INTO infobase_5 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
            "CREATED_ON, LAST_UPDATE_ON) VALUES " +
            values);
        // Room for the idle connections beside the traffic, in the server and in this process.
        sql.execute("INSERT INTO settings (NAME, VALUE) VALUES ('qvserver.max_connections', '4096')");
    }
    static void TearDownTestSuite() { stopServer(); }

    static std::string search(const std::string& text, int page) {
        return "GET /search?qll=" + text + "&srt=" + std::to_string(page % 2) +
               "&dsp=10&typ=0&lub=0&pg=" + std::to_string(page) + "&ds=0&liu=7&tf=0 HTTP/1.0\r\n\r\n";
    }

    // One round of `connections` connections from kClients threads; returns the failures.
    struct Round {
        int answered = 0;
        std::vector<std::string> failures;
    };
    static Round run(int connections, int firstConnection) {
        Round round;
        std::mutex mutex;
        std::atomic<int> next{firstConnection};
        const int end = firstConnection + connections;
        std::vector<std::thread> clients;
        for (int t = 0; t < kClients; ++t) {
            clients.emplace_back([&] {
                for (int n = next++; n < end; n = next++) {
                    std::string request;
                    std::string expected;
                    int page = 0;
                    switch (n % 3) {
                        case 0:
                            page = 1 + (n / 3) % 14;  // pages 13 and 14 are beyond the 120 hits
                            request = search(n % 2 ? "routing" : "rout*+AND+networks", page);
                            break;
                        case 1:
                            request = "GET /status HTTP/1.0\r\nHost: localhost\r\n\r\n";
                            expected = kOk;
                            break;
                        default:
                            request = "GET /index_request HTTP/1.0\r\n\r\n";
                            expected = kOk;
                            break;
                    }
                    std::string answer;
                    std::string why;
                    try {
                        test::TcpClient client(server->port());
                        client.send(request);
                        answer = client.receiveAll(60s);
                        if (!client.closedByServer()) {
                            why = "connection not closed";
                        }
                    } catch (const std::exception& e) {
                        why = e.what();
                    }
                    if (why.empty()) {
                        if (page > 0) {
                            completeSearchAnswer(answer, page, 10, why);
                        } else if (answer != expected) {
                            why = "unexpected answer";
                        }
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    if (why.empty()) {
                        ++round.answered;
                    } else if (round.failures.size() < 10) {
                        round.failures.push_back("connection " + std::to_string(n) + ": " + why + ": [" +
                                                 answer.substr(0, 300) + "]");
                    }
                }
            });
        }
        for (auto& client : clients) {
            client.join();
        }
        return round;
    }
};

TEST_F(LoadTest, FiveHundredConnectionsWhileEventsAreProcessed) {
    const pid_t pid = serverPid(*server);
    ASSERT_GT(pid, 0);

    // Warm-up, so that the baseline includes what the first requests set up for good (one
    // database connection per worker and name, the log, the allocator's arenas).
    Round warmUp = run(60, 0);
    ASSERT_TRUE(warmUp.failures.empty()) << warmUp.failures.front();
    ASSERT_TRUE(events->drain(*server));
    const long baseline = test::residentKiB(pid);
    ASSERT_GT(baseline, 0);

    // Lesson edits the front end would make, each followed by its event; the requests below
    // include /index_request, which starts further chains on the same queue.
    for (int i = 0; i < kEvents; ++i) {
        const int id = 100 + i * 9;
        database->sql().execute(
            "UPDATE infobase_5 SET LABEL='Edited " + std::to_string(id) +
            "', LESSON_BODY='<p>Switches learn addresses.</p>' WHERE ID=" + std::to_string(id));
        events->add("LESSON_UPDATE", "profile_id=5\nitem_id=" + std::to_string(id));
    }
    events->add("REBUILD_PROFILE_INDEXES", "profile_id=5");
    const std::size_t warningsBefore = test::countOf(server->logText(), "WARN  root");

    const auto loadStart = std::chrono::steady_clock::now();
    const Round first = run(kConnections / 2, 0);
    const long afterFirst = test::residentKiB(pid);
    const Round second = run(kConnections / 2, kConnections / 2);
    EXPECT_EQ(first.answered + second.answered, kConnections);
    for (const auto& failures : {first.failures, second.failures}) {
        for (const std::string& failure : failures) {
            ADD_FAILURE() << failure;
        }
    }

    const std::size_t stillQueued = events->size();
    const auto loadTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - loadStart);
    std::cout << kConnections << " connections in " << loadTime.count() << " ms, load done with "
              << stillQueued << " of " << kEvents + 1 << " events still queued\n";

    // Still answering, and every event processed exactly as queued.
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
    ASSERT_TRUE(events->drain(*server)) << "queue still holds " << events->size() << " rows";
    const std::string log = server->logText();
    EXPECT_EQ(test::countOf(log, "WARN  root"), warningsBefore)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(test::countOf(log, "ERROR root"), 0u);
    const std::string edited = server->request(search("switches", 1));
    std::string why;
    EXPECT_TRUE(completeSearchAnswer(edited, 1, 10, why)) << why << edited;
    EXPECT_NE(edited.find("total:" + std::to_string(kEvents) + "\r\n"), std::string::npos) << edited;
    const std::string all = server->request(search("routing+OR+switches", 1));
    EXPECT_NE(all.find("total:" + std::to_string(kLessons) + "\r\n"), std::string::npos)
        << all.substr(0, 200);

    // Memory back near its level before the load. The allocator may keep some pages, so the
    // slack is generous (a run grows by well under 1 MiB), but a leak of some 64 KiB per
    // request would show in the second round alone.
    std::this_thread::sleep_for(1s);
    const long after = test::residentKiB(pid);
    RecordProperty("rss_baseline_kib", std::to_string(baseline));
    RecordProperty("rss_after_first_round_kib", std::to_string(afterFirst));
    RecordProperty("rss_after_kib", std::to_string(after));
    std::cout << "VmRSS KiB: baseline " << baseline << ", after 250 connections " << afterFirst
              << ", after 500 connections and the events " << after << "\n";
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer holds freed memory in its quarantine (256 MiB by default), so the
    // resident size of a sanitizer build says nothing about leaks.
    (void)afterFirst;
#else
    EXPECT_LT(after, baseline + 64 * 1024) << "baseline " << baseline << " KiB";
    EXPECT_LT(after, afterFirst + 16 * 1024) << "after the first round " << afterFirst << " KiB";
#endif
}

// Connections that hold still (half send nothing, half only their request line) wait in the
// server's poller and hold no request worker: /status answers within a second beside them
// while the usual traffic runs, every request of the traffic is answered, and afterwards every
// idle connection is still open and is answered once it completes its request.
TEST_F(LoadTest, TwoThousandIdleConnectionsBesideNormalTraffic) {
    const pid_t pid = serverPid(*server);
    ASSERT_GT(pid, 0);
    const std::size_t warningsBefore = test::countOf(server->logText(), "WARN  root");
    const long rssBefore = test::residentKiB(pid);

    const auto openStart = std::chrono::steady_clock::now();
    // Opened from several threads: under load the kernel drops a connection attempt now and
    // then when the backlog is full, and the client retries only a second later.
    std::vector<std::unique_ptr<test::TcpClient>> idle(kIdleConnections);
    std::vector<std::thread> openers;
    std::atomic<int> openFailures{0};
    for (int t = 0; t < 8; ++t) {
        openers.emplace_back([&, t] {
            for (int i = t; i < kIdleConnections; i += 8) {
                try {
                    idle[i] = std::make_unique<test::TcpClient>(server->port());
                    if (i % 2 == 1 && !idle[i]->send("GET /status HTTP/1.0\r\n")) {
                        ++openFailures;
                    }
                } catch (const std::exception&) {
                    ++openFailures;
                }
            }
        });
    }
    for (auto& opener : openers) {
        opener.join();
    }
    ASSERT_EQ(openFailures.load(), 0);
    const auto openTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - openStart);

    Round traffic;
    std::thread load([&] { traffic = run(300, 0); });
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        test::TcpClient client(server->port());
        client.send("GET /status HTTP/1.0\r\n\r\n");
        EXPECT_EQ(client.receiveAll(1s), kOk) << "status request " << i;
        EXPECT_TRUE(client.closedByServer()) << "status request " << i;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        slowest = std::max(slowest, took);
        std::this_thread::sleep_for(100ms);
    }
    load.join();
    EXPECT_EQ(traffic.answered, 300);
    for (const std::string& failure : traffic.failures) {
        ADD_FAILURE() << failure;
    }
    const long rssIdle = test::residentKiB(pid);

    // Every idle connection was held: it is answered once its request is complete.
    for (int i = 0; i < kIdleConnections; ++i) {
        ASSERT_TRUE(idle[i]->send(i % 2 == 1 ? "\r\n" : "GET /status HTTP/1.0\r\n\r\n")) << i;
    }
    int answered = 0;
    for (int i = 0; i < kIdleConnections; ++i) {
        answered += idle[i]->receiveAll(30s) == kOk && idle[i]->closedByServer();
    }
    EXPECT_EQ(answered, kIdleConnections);
    idle.clear();

    const std::string log = server->logText();
    EXPECT_EQ(test::countOf(log, "WARN  root"), warningsBefore)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(test::countOf(log, "ERROR root"), 0u);
    RecordProperty("idle_open_ms", std::to_string(openTime.count()));
    RecordProperty("status_slowest_ms", std::to_string(slowest.count()));
    RecordProperty("rss_with_idle_kib", std::to_string(rssIdle));
    std::cout << kIdleConnections << " idle connections opened in " << openTime.count()
              << " ms; slowest /status beside them and 300 requests of traffic: " << slowest.count()
              << " ms to the close (100 ms after the answer); VmRSS KiB before " << rssBefore
              << ", with the idle connections " << rssIdle << "\n";
}

}  // namespace
}  // namespace veltaro
