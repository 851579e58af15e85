// Faults against the real binary and a real MariaDB of this file's own (started with
// tests/mariadb.sh in a temporary directory, so that restarting it disturbs no other test):
// the index directory taken away while searches run, the database server restarted while
// the server is idle and while it processes events, and the server killed with SIGKILL in the
// middle of a whole-profile rebuild. After each fault nothing may be lost: every event takes
// effect, and the index holds exactly what the database says.
#include "db/SqlQuery.h"
#include "index/IndexBuilder.h"
#include "support/EventQueue.h"
#include "support/LogText.h"
#include "support/PrivateDatabaseServer.h"
#include "support/ProfileIndex.h"
#include "support/ScopedEnvironment.h"
#include "support/SectionedProfile.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::countOf;
using test::ServerProcess;

using test::kOk;
using test::kXmlHeader;
const std::string kReconnecting = "INFO  root - Reconnecting, setting bConnected to false.";

// Profile 4: 50 sections below root 1, each with 199 lessons below it (10000 lessons in all),
// and a comment on each of the first 300 lessons: 10300 documents, enough that a rebuild takes
// a while.
constexpr int kProfile = 4;
constexpr int kSections = 50;
constexpr int kPerSection = 199;
constexpr int kLessons = kSections * (kPerSection + 1);
constexpr int kComments = 300;
constexpr int kFirstLesson = 100;

std::string search(const std::string& text) {
    return "GET /search?qll=" + text + "&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0 HTTP/1.0\r\n\r\n";
}

class FaultTest : public test::ServerSuite<FaultTest> {
  protected:
    static void SetUpTestSuite() {
        root = std::make_unique<test::TempDir>("veltaro-fault");
        databaseServer = std::make_unique<test::PrivateDatabaseServer>(*root / "mariadb");
        environment = std::make_unique<test::ScopedEnvironment>();
        // The server honours the test-only event type TEST_CRASH.
        environment->set("VELTARO_TEST_CRASH_EVENTS", "1");

        startServer({.database = "e2e_fault",
                     .profiles = {kProfile},
                     .rows = [](SqlQuery&) { loadFixture(); },
                     .guidPrefix = "fault-",
                     .queued = {{"REBUILD_PROFILE_INDEXES", "profile_id=4"}},
                     .drainTimeout = 300s,
                     .openIndex = true});
    }
    static void TearDownTestSuite() {
        stopServer();
        environment.reset();
        databaseServer.reset();
        root.reset();
    }

    // Stops the database server and starts it again on the same port and data.
    static void restartDatabase() {
        databaseServer->stop();
        std::this_thread::sleep_for(500ms);
        databaseServer->start();
        reviveTestConnection();
    }

    // The test's own connection died with the database server; connect() finds that out
    // and connects again.
    static void reviveTestConnection() {
        const test::DatabaseServer& facts = database->server();
        database->sql().connect(facts.host, database->name(), facts.user, facts.password);
    }

    static void loadFixture() {
        test::SectionedProfile{kProfile, "Big", kSections, kPerSection, kFirstLesson, kComments}.load(
            database->sql());
    }

    // The profile's documents as the database describes them: "1/<lesson>" and
    // "2/<lesson>/<comment>".
    static std::multiset<std::string> expectedDocuments() {
        std::multiset<std::string> result;
        ResultSet lessons = database->sql().executeQuery("SELECT ID FROM infobase_4");
        while (lessons.next()) {
            result.insert("1/" + lessons.getText("ID"));
        }
        ResultSet comments = database->sql().executeQuery("SELECT ID, LESSON_ID FROM comments_4");
        while (comments.next()) {
            result.insert("2/" + comments.getText("LESSON_ID") + "/" + comments.getText("ID"));
        }
        return result;
    }

    static std::multiset<std::string> indexedDocuments() {
        std::multiset<std::string> result;
        FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", "4"}});
        for (std::size_t i = 0; i < found.size(); ++i) {
            LessonDocument document = found.lessonDocument(i);
            const std::string type = document.get("item_type").value_or("?");
            result.insert(type + "/" + document.get("item_id").value_or("?") +
                          (type == "2" ? "/" + document.get("comment_id").value_or("?") : ""));
        }
        return result;
    }

    static bool waitForLogCount(std::size_t from, const std::string& part, std::size_t count,
                                std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (countOf(logFrom(from), part) >= count) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static std::unique_ptr<test::TempDir> root;
    static std::unique_ptr<test::PrivateDatabaseServer> databaseServer;
    static std::unique_ptr<test::ScopedEnvironment> environment;
};
std::unique_ptr<test::TempDir> FaultTest::root;
std::unique_ptr<test::PrivateDatabaseServer> FaultTest::databaseServer;
std::unique_ptr<test::ScopedEnvironment> FaultTest::environment;

// We run as root, for whom file modes do not stop reading, so the directory is made
// unreadable by taking it away: it is renamed and a plain file takes its place (the path
// still exists but is no directory); then the file goes and the directory comes back.
// Searches share the searcher of the last commit, whose files stay open: while the version on
// disk cannot be read they go on answering in full from it, with one WARN when the check
// first fails and one INFO when it works again.
TEST_F(FaultTest, IndexDirectoryTakenAwayWhileSearchesRun) {
    const std::string baseline = server->request(search("faults"));
    ASSERT_EQ(baseline.rfind(kXmlHeader + "total:" + std::to_string(kLessons) + "\r\npage:1\r\n", 0), 0u)
        << baseline.substr(0, 300);
    const std::size_t from = server->logText().size();
    const std::string cannotCheck =
        "WARN  root - The search index at [" + server->indexDir().string() +
        "] cannot be checked for changes; searches go on with the index as last opened";
    const std::string checkedAgain =
        "INFO  root - The search index at [" + server->indexDir().string() + "] can be checked again.";

    std::atomic<bool> stop{false};
    std::atomic<int> normal{0};
    std::mutex mutex;
    std::vector<std::string> other;
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            while (!stop) {
                const std::string answer = server->request(search("faults"));
                if (answer == baseline) {
                    ++normal;
                } else {
                    std::lock_guard<std::mutex> lock(mutex);
                    other.push_back(answer.substr(0, 300));
                }
            }
        });
    }
    auto waitFor = [](std::atomic<int>& counter, int atLeast) {
        for (int i = 0; i < 1000 && counter < atLeast; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return counter >= atLeast;
    };
    EXPECT_TRUE(waitFor(normal, 20));

    const fs::path index = server->indexDir();
    const fs::path away = server->root() / "search_index.away";
    fs::rename(index, away);
    test::writeFile(index, "not an index\n");
    EXPECT_TRUE(waitForLogCount(from, cannotCheck, 1, 10s)) << logFrom(from).substr(0, 3000);
    EXPECT_TRUE(waitFor(normal, normal + 40));
    fs::remove(index);
    fs::rename(away, index);
    EXPECT_TRUE(waitForLogCount(from, checkedAgain, 1, 10s)) << logFrom(from).substr(0, 3000);
    EXPECT_TRUE(waitFor(normal, normal + 20));
    stop = true;
    for (auto& client : clients) {
        client.join();
    }

    std::cout << "index directory away: " << normal << " searches answered in full\n";
    EXPECT_TRUE(other.empty()) << other.size() << " other answers, first: " << other.front();
    const std::string log = logFrom(from);
    EXPECT_EQ(countOf(log, cannotCheck), 1u) << log.substr(0, 3000);
    EXPECT_EQ(countOf(log, checkedAgain), 1u) << log.substr(0, 3000);
    EXPECT_EQ(countOf(log, "WARN  root - An error occurred while processing the search query"), 0u)
        << log.substr(0, 3000);
    EXPECT_EQ(countOf(log, "ERROR root"), 0u) << log.substr(0, 3000);
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
    EXPECT_EQ(server->request(search("faults")), baseline);
}

TEST_F(FaultTest, DatabaseRestartWhileIdleIsFollowedByAReconnect) {
    const std::size_t from = server->logText().size();
    restartDatabase();
    database->sql().execute("UPDATE infobase_4 SET LABEL='Renamed while idle' WHERE ID=250");
    events->add("LESSON_UPDATE", "profile_id=4\nitem_id=250");
    ASSERT_TRUE(events->drain(*server));

    const std::string log = logFrom(from);
    EXPECT_GE(countOf(log, kReconnecting), 1u) << log;
    EXPECT_EQ(countOf(log, "Event [LESSON_UPDATE] received and being processed..."), 1u) << log;
    EXPECT_EQ(countOf(log, "An error occurred while processing the following event:"), 0u) << log;
    const std::string answer = server->request(search("idle"));
    EXPECT_EQ(answer.rfind(kXmlHeader + "total:1\r\npage:1\r\n1#4#250#", 0), 0u) << answer;
}

TEST_F(FaultTest, DatabaseRestartWhileEventsAreProcessedLosesNoEvent) {
    constexpr int kEvents = 8;
    const std::size_t from = server->logText().size();
    for (int i = 0; i < kEvents; ++i) {
        const std::string id = std::to_string(300 + i);
        database->sql().execute("UPDATE infobase_4 SET LABEL='Relabelled " + id + "' WHERE ID=" + id);
        events->add("LESSON_UPDATE", "profile_id=4\nitem_id=" + id);
    }
    EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
    ASSERT_TRUE(waitForLogCount(from, "Event [LESSON_UPDATE] received and being processed...", 2, 60s))
        << logFrom(from);
    restartDatabase();

    // The front end sends /index_request with its next event; the drain does the same, in
    // case the chain ended while the database was away.
    ASSERT_TRUE(events->drain(*server, 180s)) << logFrom(from);
    const std::string log = logFrom(from);
    EXPECT_GE(countOf(log, kReconnecting), 1u) << log;
    const std::size_t runs = countOf(log, "Event [LESSON_UPDATE] received and being processed...");
    EXPECT_GE(runs, static_cast<std::size_t>(kEvents)) << log;
    std::cout << "database restarted during events: " << runs << " handler runs for " << kEvents
              << " events\n";
    const std::string answer = server->request(search("relabelled"));
    EXPECT_EQ(answer.rfind(kXmlHeader + "total:" + std::to_string(kEvents) + "\r\n", 0), 0u) << answer;
    for (int i = 0; i < kEvents; ++i) {
        EXPECT_NE(answer.find("#Relabelled " + std::to_string(300 + i) + "\r\n"), std::string::npos) << i;
    }
}

// The index on a small file system of its own (a tmpfs mounted by the test) that is first
// made read-only and then fills up (in this order: after a failed write the library may
// keep a file open, and a file system with a file open for writing cannot be made read-only). Each fault
// keeps the first event that would write in the queue, with the events behind it, while the server goes on
// answering and the index stays at its last commit; once the fault is repaired the kept event's retry
// drains the queue by itself.
TEST_F(FaultTest, IndexOnAFullOrReadOnlyDiskKeepsTheEventsThatWriteUntilItIsRepaired) {
    const fs::path index = server->indexDir();
    const fs::path aside = server->root() / "search_index.disk";
    auto copyFiles = [](const fs::path& from, const fs::path& to) {
        for (const auto& entry : fs::directory_iterator(from)) {
            fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
        }
    };
    std::uintmax_t size = 0;
    for (const auto& entry : fs::directory_iterator(index)) {
        size += entry.file_size();
    }
    ASSERT_EQ(server->stop(), 0);
    fs::rename(index, aside);
    fs::create_directory(index);
    const std::string mount = "mount -t tmpfs -o size=" + std::to_string(2 * size / 1024 + 1024) +
                              "k tmpfs '" + index.string() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) {
        fs::remove(index);
        fs::rename(aside, index);
        server->start();
        GTEST_SKIP() << "a tmpfs cannot be mounted here; the full and read-only disk are not tested";
    }
    // A failed assertion below leaves no mount behind.
    struct Unmount {
        fs::path path;
        bool mounted = true;
        ~Unmount() {
            if (mounted) {
                [[maybe_unused]] int status = std::system(("umount -l '" + path.string() + "'").c_str());
            }
        }
    } unmount{index};
    copyFiles(aside, index);
    server->start();
    const std::string baseline = server->request(search("faults"));
    ASSERT_EQ(baseline.rfind(kXmlHeader + "total:" + std::to_string(kLessons) + "\r\n", 0), 0u)
        << baseline.substr(0, 300);

    const fs::path filler = index / "filler";
    struct Fault {
        std::string name;
        std::string cause;  // in the events' WARN
        std::function<void()> make;
        std::function<void()> repair;
    };
    const std::vector<Fault> faults = {
        {"read-only disk", "Index directory should be writable.",
         [&] { ASSERT_EQ(std::system(("mount -o remount,ro '" + index.string() + "'").c_str()), 0); },
         [&] { ASSERT_EQ(std::system(("mount -o remount,rw '" + index.string() + "'").c_str()), 0); }},
        {"full disk", "No space left on device", [&] { test::fillFileSystem(filler); },
         [&] { fs::remove(filler); }},
    };
    const std::string kept =
        "WARN  root - The search index could not be written, so the following event stays in the queue and "
        "is "
        "tried again in 20 seconds:";
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        fault.make();
        const std::size_t from = server->logText().size();
        database->sql().execute("UPDATE infobase_4 SET LABEL=? WHERE ID=260", {"Written on a " + fault.name});
        const std::string update = events->add("LESSON_UPDATE", "profile_id=4\nitem_id=260");
        const std::string remove = events->add("LESSON_DELETE", "profile_id=4\nitem_id=261");
        EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
        ASSERT_TRUE(waitForLogCount(from, kept, 1, 60s)) << logFrom(from);
        std::string log = logFrom(from);
        EXPECT_NE(log.find(kept + "\n\t[GUID: " + update + "]"), std::string::npos) << log;
        EXPECT_NE(log.find("\tThe index folder [" + index.string() + "] has "), std::string::npos) << log;
        EXPECT_GE(countOf(log, fault.cause), 1u) << log;
        EXPECT_EQ(countOf(log, "WARN  root - An error occurred while processing the following event:"), 0u)
            << log;
        EXPECT_EQ(countOf(log, "ERROR root"), 0u) << log;
        // Both events wait, the update first.
        EXPECT_TRUE(events->contains(update));
        EXPECT_TRUE(events->contains(remove));
        const std::string health = server->request("GET /health HTTP/1.0\r\n\r\n");
        const std::size_t writable = health.find("\nindex.writable:no [");
        ASSERT_NE(writable, std::string::npos) << health;
        EXPECT_NE(health.substr(writable, health.find('\n', writable + 1) - writable).find(fault.cause),
                  std::string::npos)
            << health;
        EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
        // Lessons 260 and 261 are both still there, as they were.
        EXPECT_EQ(server->request(search("faults")), baseline);

        // Once the fault is repaired the kept event's retry drains the queue, without a request
        // from outside.
        fault.repair();
        const std::size_t repaired = server->logText().size();
        ASSERT_TRUE(waitForLogCount(repaired, "INFO  root - Completed.", 1, 60s)) << logFrom(repaired);
        EXPECT_EQ(events->size(), 0u);
        log = logFrom(repaired);
        EXPECT_EQ(countOf(log, "WARN  root"), 0u) << log;
        const std::string answer = server->request(search("written"));
        EXPECT_NE(answer.find("#Written on a " + fault.name + "\r\n"), std::string::npos) << answer;
        EXPECT_EQ(server->request(search("faults")).find("#4#261#"), std::string::npos);
        EXPECT_NE(server->request("GET /health HTTP/1.0\r\n\r\n").find("\nindex.writable:yes\n"),
                  std::string::npos);
        // Lesson 261 and its comment are still in the database: they go back into the index for
        // the next case.
        events->add("LESSON_UPDATE", "profile_id=4\nitem_id=261");
        events->add("COMMENT_UPDATE",
                    "profile_id=4\ncomment_id=" + std::to_string(9000 + 261 - kFirstLesson));
        ASSERT_TRUE(events->drain(*server)) << logFrom(repaired);
        EXPECT_EQ(server->request(search("faults")), baseline);
    }

    // The index goes back to the file system of the test, as it is now.
    ASSERT_EQ(server->stop(), 0);
    fs::remove_all(aside);
    fs::create_directory(aside);
    copyFiles(index, aside);
    EXPECT_EQ(std::system(("umount '" + index.string() + "'").c_str()), 0);
    unmount.mounted = false;
    fs::remove(index);
    fs::rename(aside, index);
    server->start();
    EXPECT_EQ(
        server->request(search("faults")).rfind(kXmlHeader + "total:" + std::to_string(kLessons) + "\r\n", 0),
        0u);
}

// While the server's address space may not grow by a thread stack, accepted connections
// cannot get further request workers: each is served by the workers there are, and once the
// limit is gone the pool grows again. The pools' worker counts stay true, so the stop ends
// without waiting. The server is started afresh so that its request pool has room to grow.
TEST_F(FaultTest, ThreadsThatCannotBeStartedCostNoConnection) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves address space of its own; no limit can be set";
#endif
    ASSERT_EQ(server->stop(), 0);
    server->start();
    // One search first, so that the request pool has a worker before the limit (the start's
    // /status requests are answered by the poller and start none).
    ASSERT_EQ(server->request(search("faults")).rfind(kXmlHeader + "total:", 0), 0u);
    const std::size_t from = server->logText().size();
    rlimit saved{};
    ASSERT_EQ(prlimit(server->pid(), RLIMIT_AS, nullptr, &saved), 0);
    unsigned long long kib = 0;
    {
        std::ifstream status("/proc/" + std::to_string(server->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) {
                kib = std::stoull(line.substr(7));
            }
        }
    }
    ASSERT_GT(kib, 0u);
    rlimit limited = saved;
    limited.rlim_cur = (kib + 4096) * 1024;  // room for the heap, none for an 8 MiB stack
    ASSERT_EQ(prlimit(server->pid(), RLIMIT_AS, &limited, nullptr), 0);
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        // Searches, since they take a request worker (/status is answered by the poller).
        answered += server->request(search("faults")).rfind(kXmlHeader + "total:", 0) == 0 ? 1 : 0;
    }
    ASSERT_EQ(prlimit(server->pid(), RLIMIT_AS, &saved, nullptr), 0);
    EXPECT_EQ(answered, 10);
    const std::size_t refused =
        countOf(logFrom(from), "WARN  root - Could not start another worker of MainPool:");
    std::cout << "thread stacks refused: " << refused << " workers not started, " << answered
              << " of 10 requests answered\n";
    EXPECT_GE(refused, 1u) << logFrom(from);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
    }

    EXPECT_EQ(server->stop(), 0);
    const std::string log = logFrom(from);
    EXPECT_NE(log.find("INFO  root - Server shutdown gracefully."), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "timout while waiting"), 0u) << log;
    EXPECT_EQ(countOf(log, "ERROR root"), 0u) << log;
    server->start();
}

// A row whose handling crashes the server (here the test-only TEST_CRASH, a SIGSEGV on the
// event worker) is recorded by the fatal-signal handler; it is taken again after the first
// crash, and after the second the next start drops it with an ERROR and handles the rows
// behind it. (A SIGKILL leaves no record: see the kill during a rebuild below.)
TEST_F(FaultTest, ARowThatCrashesTheServerTwiceIsDroppedWithAnError) {
    const fs::path record = server->logsDir() / "qvserver.crashes";
    auto recorded = [&] {
        std::ifstream in(record);
        std::string line;
        std::size_t lines = 0;
        while (std::getline(in, line)) {
            lines += line.empty() ? 0 : 1;
        }
        return lines;
    };
    database->sql().execute("UPDATE infobase_4 SET LABEL='Poison passed' WHERE ID=280");
    const std::string poison = events->add("TEST_CRASH", "signal=SEGV");
    const std::string next = events->add("LESSON_UPDATE", "profile_id=4\nitem_id=280");
    const std::size_t from = server->logText().size();

    EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
    EXPECT_EQ(server->waitForExit(60s), -1);  // ended by the signal
    EXPECT_EQ(recorded(), 1u);
    EXPECT_TRUE(events->contains(poison));

    // The start-up task takes the row again, and the server crashes again (maybe before it
    // has answered its first /status).
    try {
        server->start();
    } catch (const std::exception&) {
    }
    if (server->running()) {
        EXPECT_EQ(server->waitForExit(60s), -1);
    }
    EXPECT_EQ(recorded(), 2u);
    EXPECT_TRUE(events->contains(poison));

    server->start();
    ASSERT_TRUE(events->drain(*server)) << logFrom(from);
    const std::string log = logFrom(from);
    EXPECT_EQ(countOf(log, "ERROR root - The following event made the server crash 2 times:\n\t[GUID: " +
                               poison + "]\n\t[EventType: TEST_CRASH]"),
              1u)
        << log;
    EXPECT_EQ(countOf(log,
                      "\n\t[Message: signal=SEGV]\n\tThis event will not be handled again and is deleted "
                      "from the database."),
              1u)
        << log;
    EXPECT_EQ(countOf(log, "Event [TEST_CRASH] received and being processed..."), 2u) << log;
    EXPECT_FALSE(events->contains(poison));
    EXPECT_FALSE(events->contains(next));
    EXPECT_EQ(recorded(), 0u);
    const std::string answer = server->request(search("poison"));
    EXPECT_NE(answer.find("#Poison passed\r\n"), std::string::npos) << answer;
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
}

// Keep last: it kills the file's server and starts it again.
TEST_F(FaultTest, KillDuringAWholeProfileRebuildLeavesTheEventQueuedAndTheIndexExactlyAsBefore) {
    // Titles that the rebuild picks up: an index holding any new document would show it.
    database->sql().execute("UPDATE infobase_4 SET LABEL=CONCAT(LABEL, ' again')");
    const test::StoredDocuments before = test::storedDocuments("4");
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kLessons + kComments));
    const std::size_t from = server->logText().size();
    const std::string guid = events->add("REBUILD_PROFILE_INDEXES", "profile_id=4");
    EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
    ASSERT_TRUE(waitForLogCount(from, "Indexing node 4#", kLessons / 3, 300s)) << logFrom(from);
    server->kill();
    const std::size_t indexedBeforeKill = countOf(logFrom(from), "Indexing node 4#");
    EXPECT_LT(indexedBeforeKill, static_cast<std::size_t>(kLessons)) << "the rebuild ended before the kill";
    std::cout << "SIGKILL after " << indexedBeforeKill << " of " << kLessons << " lessons of the rebuild\n";
    EXPECT_TRUE(events->contains(guid));
    // The last commit is the one from before the rebuild, with every document as it was.
    EXPECT_EQ(test::storedDocuments("4"), before);

    const std::size_t restart = server->logText().size();
    server->start();
    // The start-up task takes the row again and rebuilds the whole profile.
    ASSERT_TRUE(waitForLogCount(restart, "INFO  root - Completed.", 1, 300s)) << logFrom(restart);
    ASSERT_TRUE(events->drain(*server));
    const std::string log = logFrom(restart);
    EXPECT_NE(log.find("Validating index at ["), std::string::npos) << log.substr(0, 2000);
    // The scratch index of the killed rebuild, inside the index directory, goes at the start
    // (so that no backup archives it), before the rebuild makes a new one.
    const fs::path scratch = server->indexDir() / "rebuild-scratch";
    EXPECT_EQ(countOf(log, "INFO  root - Removed the scratch index that an unfinished rebuild left at [" +
                               scratch.string() + "]."),
              1u)
        << log.substr(0, 2000);
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(countOf(log, "ERROR root"), 0u) << log.substr(0, 3000);
    EXPECT_EQ(countOf(log, "FATAL"), 0u) << log.substr(0, 3000);
    EXPECT_EQ(countOf(log, "WARN  root"), 0u) << log.substr(0, 3000);
    EXPECT_EQ(countOf(log, "Event [REBUILD_PROFILE_INDEXES] received and being processed..."), 1u);
    EXPECT_EQ(countOf(log, "Indexing node 4#"), static_cast<std::size_t>(kLessons));
    EXPECT_FALSE(events->contains(guid));

    const std::multiset<std::string> expected = expectedDocuments();
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kLessons + kComments));
    EXPECT_EQ(indexedDocuments(), expected);
    const std::string answer = server->request(search("faults"));
    EXPECT_EQ(answer.rfind(kXmlHeader + "total:" + std::to_string(kLessons) + "\r\n", 0), 0u)
        << answer.substr(0, 200);
    EXPECT_EQ(test::storedDocuments("4").at("L" + std::to_string(kFirstLesson)).label,
              "Lesson " + std::to_string(kFirstLesson) + " again");
}

}  // namespace
}  // namespace veltaro
