// Search replicas end to end: the real indexer and two real replicas on their own ports and
// folders, an rsync daemon of the test's own on loopback serving the indexer's snapshot folder
// read-only, and events and searches through the wire. The indexer works on a MariaDB of the
// file's own that writes a binary log; the replicas read a second MariaDB that replicates it
// (binlog replication, set up by the test), through a user that may only SELECT the tables the
// operator guide lists: their role and folders come from their files, everything else (the
// replication source, the pull period, the users' roles) from the replicated tables.
#include "index/CommitFiles.h"
#include "index/CommitSnapshots.h"
#include "index/ServedCopies.h"
#include "support/EventQueue.h"
#include "support/PrivateDatabaseServer.h"
#include "support/ProfileFixture.h"
#include "support/ScopedEnvironment.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/Shell.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include "support/TmpfsMount.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using test::ServerProcess;
using Clock = std::chrono::steady_clock;

using test::kOk;
const std::string kAnswered = "HTTP/1.0 200 OK\r\n";
// Searches compared between the indexer and the replicas: texts, sorts and pages.
const std::vector<std::string> kSearches = {
    "srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0&qll=river",
    "srt=1&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0&qll=river",
    "srt=0&dsp=3&typ=0&lub=0&pg=2&ds=0&liu=7&tf=0&qll=river",
    "srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0&qll=routers",
    "srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0&qll=networks%20OR%20word2",
    "srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0&qll=riv*",
};

// A program of the test's own run in the background from an argument list, ended with SIGTERM.
class Daemon {
  public:
    Daemon() = default;
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    // Throws when the program cannot be started.
    void start(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            throw std::runtime_error(arguments[0] + " does not start");
        }
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// An rsync daemon on loopback with one read-only module, "snapshots".
class RsyncDaemon {
  public:
    RsyncDaemon(const fs::path& folder, const fs::path& module) : port_(ServerProcess::freePort()) {
        config_ = folder / "rsyncd.conf";
        std::ofstream(config_) << "use chroot = no\npid file = " << (folder / "rsyncd.pid").string()
                               << "\nlog file = " << (folder / "rsyncd.log").string()
                               << "\n[snapshots]\npath = " << module.string()
                               << "\nread only = yes\nhosts allow = 127.0.0.1\n";
        start();
    }
    void start() {
        daemon_.start({"rsync", "--daemon", "--no-detach", "--config=" + config_.string(),
                       "--address=127.0.0.1", "--port=" + std::to_string(port_)});
        // Ready once the module lists.
        for (int i = 0; i < 100; ++i) {
            if (std::system(
                    ("rsync --list-only rsync://127.0.0.1:" + std::to_string(port_) + "/ >/dev/null 2>&1")
                        .c_str()) == 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the rsync daemon does not answer";
    }
    void stop() { daemon_.stop(); }
    std::string source() const { return "rsync://127.0.0.1:" + std::to_string(port_) + "/snapshots/"; }

  private:
    int port_;
    fs::path config_;
    Daemon daemon_;
};

// The real haproxy on loopback with the shipped example configuration: the frontend's address
// and the servers' addresses replaced by 127.0.0.1 and the given ports, nothing else changed.
class HAProxy {
  public:
    static bool installed() { return test::Shell::run("command -v haproxy").first == 0; }

    HAProxy(const fs::path& folder, int indexer, const std::vector<int>& replicas)
        : port_(ServerProcess::freePort()), config_(folder / "haproxy.cfg") {
        std::ifstream example(fs::path(VELTARO_SOURCE_DIR) / "packaging/haproxy-replicas.cfg");
        std::ofstream out(config_);
        for (std::string line; std::getline(example, line);) {
            std::istringstream words(line);
            std::string keyword, name, address;
            words >> keyword >> name >> address;
            if (keyword == "bind") {
                line.replace(line.find(name), name.size(), "127.0.0.1:" + std::to_string(port_));
            } else if (keyword == "server") {
                const int port = name == "indexer" ? indexer : replicas.at(std::stoul(name.substr(7)) - 1);
                line.replace(line.find(address), address.size(), "127.0.0.1:" + std::to_string(port));
            }
            out << line << "\n";
        }
        out.close();
        daemon_.start({"haproxy", "-db", "-f", config_.string()});
        // Ready once /status comes through from the indexer, byte for byte.
        std::string answer;
        for (int i = 0; i < 300; ++i) {
            try {
                answer = request("GET /status HTTP/1.0\r\n\r\n");
                if (answer == kOk) {
                    return;
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        daemon_.stop();
        throw std::runtime_error("haproxy does not forward /status as the indexer answers it: [" + answer +
                                 "]");
    }

    // Every byte of the answer to `raw`, sent as the front end sends it.
    std::string request(const std::string& raw) const {
        test::TcpClient client(port_);
        client.send(raw);
        return client.receiveAll();
    }

  private:
    int port_;
    fs::path config_;
    Daemon daemon_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// The rsync processes whose parent is `parent`.
std::vector<pid_t> rsyncChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == "rsync") {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

std::map<std::string, std::string> healthOf(const ServerProcess& server) {
    std::map<std::string, std::string> lines;
    const std::string answer = server.request("GET /health HTTP/1.0\r\n\r\n");
    const auto body = answer.find("\r\n\r\n");
    std::istringstream in(body == std::string::npos ? "" : answer.substr(body + 4));
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            lines[line.substr(0, colon)] = line.substr(colon + 1);
        }
    }
    return lines;
}

long long servedBy(const ServerProcess& replica) {
    const std::string served = healthOf(replica)["replica.generation_served"];
    return served.empty() || served == "none" ? -1 : std::stoll(served);
}

std::string search(const ServerProcess& server, const std::string& query) {
    return server.request("GET /search?" + query + " HTTP/1.0\r\n\r\n");
}

class ReplicaTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root = std::make_unique<test::TempDir>("veltaro-replicas");
        fs::create_directories(snapshots());
        {
            test::ScopedEnvironment options;
            options.set("VELTARO_MARIADB_ARGS", "--log-bin=binlog --server-id=1 --binlog-format=ROW");
            primary = std::make_unique<test::PrivateDatabaseServer>(root->path() / "primary");
        }
        database = std::make_unique<test::TestDatabase>("e2e_replica", std::vector<int>{3, 7, 12});
        {
            test::ScopedEnvironment options;
            options.set("VELTARO_MARIADB_ARGS", "--server-id=2 --relay-log=relay");
            secondary = std::make_unique<test::PrivateDatabaseServer>(root->path() / "secondary");
        }
        // From the primary's first binary log on: everything the test writes reaches the replica.
        secondary->execute(
            "CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=" + std::to_string(primary->port()) +
            ", MASTER_USER='root', MASTER_PASSWORD='', MASTER_USE_GTID=no, "
            "MASTER_LOG_FILE='binlog.000001', MASTER_LOG_POS=4");
        secondary->execute("START SLAVE");
        test::loadProfileFixture(database->sql());
        database->sql().execute(
            "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T')");
        database->sql().execute(
            "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 3, 1)");
        // The replicas' user: SELECT on the tables the operator guide names, nothing more.
        database->sql().execute("CREATE USER 'veltaro_replica'@'%' IDENTIFIED BY 'replica-secret'");
        for (const char* table : {"settings", "profile_user_role", "roles", "process_events_queue"}) {
            database->sql().execute("GRANT SELECT ON " + database->name() + "." + table +
                                    " TO 'veltaro_replica'@'%'");
        }
        events = std::make_unique<test::EventQueue>(*database, "replica-");
        rsync = std::make_unique<RsyncDaemon>(root->path(), snapshots());
        database->sql().execute(
            "REPLACE INTO settings (NAME, VALUE) VALUES ('replication.source', ?), "
            "('replication.pull_seconds', '1')",
            {rsync->source()});
        // The replicas first: the indexer, made last, leaves its own folders in `settings`,
        // which the replicas' files override.
        for (auto& replica : replicas) {
            replica = std::make_unique<ServerProcess>(*database);
            replica->writeConfig(replicaConfig(*replica));
        }
        indexer = std::make_unique<ServerProcess>(*database);
        indexer->writeConfig(indexer->defaultConfig() + "replication.snapshot_dir=" + snapshots().string() +
                             "\nqueue.pause_ms=0\n");
        indexer->start();
        waitForTheDatabaseReplica();
        for (auto& replica : replicas) {
            replica->start();
        }
    }
    static void TearDownTestSuite() {
        for (auto& replica : replicas) {
            if (replica && ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
                const std::string log = replica->logText();
                std::cerr << "replica on port " << replica->port() << ": standard error:\n"
                          << replica->serverErr() << "\nend of its log:\n"
                          << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << std::endl;
            }
            if (replica) {
                replica->stopIfRunning();
            }
            replica.reset();
        }
        if (indexer) {
            indexer->stopIfRunning();
        }
        indexer.reset();
        rsync.reset();
        events.reset();
        database.reset();
        secondary.reset();
        primary.reset();
        root.reset();
    }

    static fs::path snapshots() { return root->path() / "snapshots"; }
    // The replica's file: the database replica and its user, its role and its own folders.
    static std::string replicaConfig(const ServerProcess& replica) {
        std::istringstream lines(replica.defaultConfig());
        std::string config;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("db.host=", 0) == 0) {
                line = "db.host=" + secondary->host();
            } else if (line.rfind("db.user=", 0) == 0) {
                line = "db.user=veltaro_replica";
            } else if (line.rfind("db.password=", 0) == 0) {
                line = "db.password=replica-secret";
            }
            config += line + "\n";
        }
        return config + "qvserver.role=replica\ndirectory.search_index=" + replica.indexDir().string() +
               "\ndirectory.logs=" + replica.logsDir().string() + "\n";
    }
    // Waits until the database replica holds what the primary holds of `settings`.
    static void waitForTheDatabaseReplica() {
        const std::string rows =
            "SELECT GROUP_CONCAT(NAME, '=', VALUE ORDER BY NAME) FROM " + database->name() + ".settings";
        for (int i = 0; i < 300; ++i) {
            if (secondary->queryValue(rows) == primary->queryValue(rows)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the database replica does not follow the primary";
    }

    // `count` new public lessons (each with "river" and a word of its own) and their events,
    // drained by the indexer. Returns the generation of the indexer's newest snapshot.
    static long long addLessons(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string id = std::to_string(next++);
            database->sql().execute(
                "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
                "CREATED_ON, "
                "LAST_UPDATE_ON) VALUES (?, 1, 0, ?, ?, '1001', '1001', '2009-01-01 10:00:00', "
                "'2009-01-02 10:00:00')",
                {id, "River " + id,
                 "<p>river word" + std::to_string(std::stoi(id) % 5) + " lesson " + id + "</p>"});
            events->add("LESSON_UPDATE", "profile_id=3\nitem_id=" + id);
        }
        EXPECT_TRUE(events->drain(*indexer));
        return CommitSnapshots::list(snapshots().string()).back();
    }

    static bool waitServed(const ServerProcess& replica, long long generation,
                           std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (servedBy(replica) >= generation) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Every replica answers every search byte for byte as the indexer does.
    static void expectSameAnswers(long long generation) {
        std::vector<std::string> expected;
        for (const std::string& query : kSearches) {
            expected.push_back(search(*indexer, query));
            EXPECT_EQ(expected.back().rfind(kAnswered, 0), 0u) << query;
        }
        for (std::size_t r = 0; r < std::size(replicas); ++r) {
            ASSERT_TRUE(waitServed(*replicas[r], generation))
                << "replica " << r << " did not pull " << generation;
            for (std::size_t q = 0; q < kSearches.size(); ++q) {
                EXPECT_EQ(search(*replicas[r], kSearches[q]), expected[q])
                    << "replica " << r << ": " << kSearches[q];
            }
        }
    }

    static inline int next = 2000;
    static std::unique_ptr<test::TempDir> root;
    static std::unique_ptr<test::PrivateDatabaseServer> primary;
    static std::unique_ptr<test::PrivateDatabaseServer> secondary;
    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<test::EventQueue> events;
    static std::unique_ptr<RsyncDaemon> rsync;
    static std::unique_ptr<ServerProcess> indexer;
    static std::unique_ptr<ServerProcess> replicas[2];
};
std::unique_ptr<test::TempDir> ReplicaTest::root;
std::unique_ptr<test::PrivateDatabaseServer> ReplicaTest::primary;
std::unique_ptr<test::PrivateDatabaseServer> ReplicaTest::secondary;
std::unique_ptr<test::TestDatabase> ReplicaTest::database;
std::unique_ptr<test::EventQueue> ReplicaTest::events;
std::unique_ptr<RsyncDaemon> ReplicaTest::rsync;
std::unique_ptr<ServerProcess> ReplicaTest::indexer;
std::unique_ptr<ServerProcess> ReplicaTest::replicas[2];

TEST_F(ReplicaTest, ReplicasAnswerAsTheIndexerOnceTheyHavePulledItsCommit) {
    // Searches run against the replicas all along; each one is answered.
    std::atomic<bool> done{false};
    std::atomic<int> unanswered{0};
    std::thread searcher([&] {
        for (std::size_t i = 0; !done.load(); ++i) {
            const std::string answer = search(*replicas[i % 2], kSearches[i % kSearches.size()]);
            if (answer.rfind(kAnswered, 0) != 0) {
                ++unanswered;
            }
        }
    });
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        expectSameAnswers(addLessons(3));
    }
    done = true;
    searcher.join();
    EXPECT_EQ(unanswered.load(), 0);

    // The indexer keeps its newest three snapshots and says so.
    EXPECT_EQ(CommitSnapshots::list(snapshots().string()).size(), 3u);
    const auto health = healthOf(*indexer);
    EXPECT_EQ(health.at("snapshots.kept"), "3");
    EXPECT_EQ(health.at("snapshots.newest"),
              std::to_string(CommitSnapshots::list(snapshots().string()).back()));
    EXPECT_EQ(health.count("role"), 0u);
    // A replica names what it serves and what it saw.
    const auto replicaHealth = healthOf(*replicas[0]);
    EXPECT_EQ(replicaHealth.at("role"), "replica");
    EXPECT_EQ(replicaHealth.at("replica.generation_served"),
              replicaHealth.at("replica.generation_at_source"));
    EXPECT_LE(std::stoll(replicaHealth.at("replica.lag_seconds")), 30);  // about one pull period
    EXPECT_NE(replicaHealth.at("replica.last_good_pull"), "none");
    const std::string metrics = replicas[0]->request("GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_NE(metrics.find("\nveltaro_replica_generation_served " +
                           replicaHealth.at("replica.generation_served") + "\n"),
              std::string::npos);
    EXPECT_NE(metrics.find("\nveltaro_replica_pull_failures_total "), std::string::npos);
    EXPECT_NE(indexer->request("GET /metrics HTTP/1.0\r\n\r\n").find("\nveltaro_snapshots_kept 3\n"),
              std::string::npos);
}

TEST_F(ReplicaTest, AReplicaAnswersIndexRequestWithOkAndTakesNoRow) {
    const std::string guid = events->add("LESSON_UPDATE", "profile_id=3\nitem_id=25");
    EXPECT_EQ(replicas[0]->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(events->contains(guid));
    for (const auto& replica : replicas) {
        const std::string log = replica->logText();
        EXPECT_EQ(log.find("Querying task queue..."), std::string::npos);
        EXPECT_EQ(log.find("Validating index at"), std::string::npos);
        // Its database user may only SELECT: nothing it did was refused.
        EXPECT_EQ(log.find("denied"), std::string::npos);
        EXPECT_FALSE(fs::exists(replica->logsDir() / "qvserver.crashes"));
    }
    EXPECT_TRUE(events->drain(*indexer));
    EXPECT_FALSE(events->contains(guid));
}

TEST_F(ReplicaTest, AReplicaKilledDuringAPullServesItsLastCopyAtOnceAndCatchesUp) {
    std::mt19937 random(12345);
    ServerProcess& replica = *replicas[0];
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const long long before = servedBy(replica);
        ASSERT_GE(before, 0);
        addLessons(2);
        // Killed at a random moment of the pulls that follow.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
        replica.kill();
        replica.start();
        // Its newest complete copy is served from the start.
        const long long atStart = servedBy(replica);
        EXPECT_GE(atStart, before);
        EXPECT_TRUE(ServedCopies::complete((replica.indexDir() / std::to_string(atStart)).string(), atStart));
    }
    expectSameAnswers(CommitSnapshots::list(snapshots().string()).back());
}

TEST_F(ReplicaTest, AnInterruptedPullNeverServesAPartialCommit) {
    ServerProcess& replica = *replicas[1];
    const std::uint64_t failuresBefore = std::stoull(healthOf(replica)["replica.pull_failures"]);
    std::atomic<bool> done{false};
    std::atomic<int> killed{0};
    std::thread killer([&] {
        std::mt19937 random(777);
        while (!done.load()) {
            for (pid_t child : rsyncChildrenOf(replica.pid())) {
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random)));
                if (::kill(child, SIGKILL) == 0) {
                    ++killed;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int round = 0; round < 4; ++round) {
        addLessons(2);
        for (int look = 0; look < 10; ++look) {
            // Whatever it serves is a whole commit, and its searches are answered.
            const long long served = servedBy(replica);
            ASSERT_GE(served, 0);
            EXPECT_TRUE(
                ServedCopies::complete((replica.indexDir() / std::to_string(served)).string(), served));
            EXPECT_EQ(search(replica, kSearches[0]).rfind(kAnswered, 0), 0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    done = true;
    killer.join();
    EXPECT_GT(killed.load(), 0);
    EXPECT_GT(std::stoull(healthOf(replica)["replica.pull_failures"]), failuresBefore);
    // Left alone, it catches up.
    expectSameAnswers(CommitSnapshots::list(snapshots().string()).back());
    EXPECT_TRUE(replica.waitForLog("pulling from [" + rsync->source() + "] works again."));
}

// The replica's own disk full at several levels while it pulls: it goes on serving a whole commit
// (the one it had, or a newer one that fitted) and catches up once there is room again.
TEST_F(ReplicaTest, AFullDiskOnTheReplicaNeverServesAPartialCommit) {
    ServerProcess& replica = *replicas[1];
    replica.stop();
    test::TmpfsMount disk(replica.indexDir(), 4 * 1024 * 1024);
    if (!disk.mounted()) {
        replica.start();
        GTEST_SKIP() << "no tmpfs here";
    }
    replica.start();
    expectSameAnswers(CommitSnapshots::list(snapshots().string()).back());
    for (const std::uintmax_t left :
         {std::uintmax_t{0}, std::uintmax_t{4 * 1024}, std::uintmax_t{40 * 1024}}) {
        SCOPED_TRACE(std::to_string(left) + " bytes left");
        const long long before = servedBy(replica);
        const std::string answerBefore = search(replica, kSearches[0]);
        test::fillFileSystem(replica.indexDir() / "filler", left);
        const long long newest = addLessons(2);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long long served = servedBy(replica);
        ASSERT_TRUE(served == before || served == newest) << served;
        EXPECT_TRUE(ServedCopies::complete((replica.indexDir() / std::to_string(served)).string(), served));
        if (served == before) {
            EXPECT_EQ(search(replica, kSearches[0]), answerBefore);
        } else {
            EXPECT_EQ(search(replica, kSearches[0]), search(*indexer, kSearches[0]));
        }
        fs::remove(replica.indexDir() / "filler");
        expectSameAnswers(newest);
    }
    // Back on its own folder, it serves the copy it had there at once and catches up.
    replica.stop();
    ASSERT_TRUE(disk.unmount());
    replica.start();
    EXPECT_GE(servedBy(replica), 0);
    expectSameAnswers(CommitSnapshots::list(snapshots().string()).back());
}

// The shipped HAProxy example in front of the indexer and both replicas: /search is spread over
// all three and answered byte for byte alike; /health and /index_request reach the indexer alone.
TEST_F(ReplicaTest, TheShippedHAProxyExampleSpreadsSearchesAndSendsTheRestToTheIndexer) {
    if (!HAProxy::installed()) {
        GTEST_SKIP() << "no haproxy here (scripts/install-deps.sh installs it)";
    }
    expectSameAnswers(addLessons(1));
    std::vector<std::string> direct;
    for (const std::string& query : kSearches) {
        direct.push_back(search(*indexer, query));
    }
    const std::vector<const ServerProcess*> nodes = {indexer.get(), replicas[0].get(), replicas[1].get()};
    std::vector<std::size_t> before;
    for (const ServerProcess* node : nodes) {
        before.push_back(occurrences(node->logText(), "/search?"));
    }
    HAProxy proxy(root->path(), indexer->port(), {replicas[0]->port(), replicas[1]->port()});
    for (std::size_t i = 0; i < 8 * kSearches.size(); ++i) {
        const std::string& query = kSearches[i % kSearches.size()];
        EXPECT_EQ(proxy.request("GET /search?" + query + " HTTP/1.0\r\n\r\n"), direct[i % kSearches.size()])
            << query;
    }
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        EXPECT_GT(occurrences(nodes[n]->logText(), "/search?"), before[n])
            << "node " << n << " got no search";
    }

    // /health is the indexer's: its snapshots, no role line.
    const std::string health = proxy.request("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(health.rfind(kAnswered, 0), 0u);
    EXPECT_NE(health.find("\nsnapshots.kept:"), std::string::npos) << health;
    EXPECT_EQ(health.find("\nrole:"), std::string::npos) << health;
    // /index_request wakes the indexer, which takes the row (a replica would leave it).
    const std::string guid = events->add("LESSON_UPDATE", "profile_id=3\nitem_id=25");
    EXPECT_EQ(proxy.request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
    bool taken = false;
    for (int i = 0; i < 300 && !taken; ++i) {
        taken = !events->contains(guid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(taken) << "the indexer did not take the row after /index_request through HAProxy";
}

TEST_F(ReplicaTest, WithTheIndexerGoneReplicasKeepAnsweringFromTheirLastCopyAndSaySo) {
    const long long generation = addLessons(1);
    expectSameAnswers(generation);
    std::vector<std::string> before;
    for (const std::string& query : kSearches) {
        before.push_back(search(*indexer, query));
    }
    indexer->stop();
    rsync->stop();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const auto& replica : replicas) {
        for (std::size_t q = 0; q < kSearches.size(); ++q) {
            EXPECT_EQ(search(*replica, kSearches[q]), before[q]) << kSearches[q];
        }
        const auto health = healthOf(*replica);
        EXPECT_EQ(health.at("replica.generation_served"), std::to_string(generation));
        EXPECT_NE(health.at("replica.last_failure"), "none");
        EXPECT_GE(std::stoll(health.at("replica.lag_seconds")), 1);
        EXPECT_TRUE(replica->waitForLog("the pull from [" + rsync->source() + "] failed"));
    }
}

}  // namespace
}  // namespace veltaro
