// The server as an operator installs it: `cmake --install` into a prefix of the test's own,
// the installed systemd unit checked by systemd-analyze, and the installed binary run from
// the installed layout (configuration named by VELTARO_CONF, state and log directories
// under the prefix) against the test database, telling its readiness and its stop through a
// notification socket of the test's own, as systemd would see them. It logs in with an
// account that holds exactly the grants the README's operator guide lists, and indexes,
// searches, removes a label, backs up and restores with them.
#include "db/ResultSet.h"
#include "support/GuideAccount.h"
#include "support/NotifySocket.h"
#include "support/ServerProcess.h"
#include "support/Shell.h"
#include "support/SpoolerLesson.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used twice: the account is created with it, and the run test writes it as db.password, so the
// installed server can log in only while both agree.
const char* const kAccountPassword = "grants-only";
// Profile 3: lesson 120 below root 1 with labels 5 and 6; user 7 may search it.

std::pair<int, std::string> shell(const std::string& command) {
    return test::Shell::run(command);
}

std::string quoted(const fs::path& path) {
    return test::Shell::quoted(path);
}

using test::NotifySocket;

// One database, one account and one installation serve the whole suite, held in static members.
// What a test changes under the prefix or in the database is therefore seen by the tests that run
// after it; the run test rewrites the installed configuration in place.
class InstalledServerTest : public ::testing::Test {
  protected:
    // Order matters: the account is built on the database, and the installation needs the
    // temporary prefix. The result of the installation is only stored here; SetUp turns a failure
    // into a failure of every test, with the command's output.
    static void SetUpTestSuite() {
        database = std::make_unique<test::TestDatabase>("e2e_installed", std::vector<int>{3});
        test::loadSpoolerLesson(database->sql());
        // The operator guide's grants, for this database and its restores.
        guideAccount = std::make_unique<test::GuideAccount>(*database, "vops" + std::to_string(::getpid()),
                                                            kAccountPassword);
        // The name handed in ends in the process id, such as vops4242 for process 4242, so that
        // two runs against one database server do not share an account.
        account = guideAccount->name();
        prefixDir = std::make_unique<test::TempDir>("veltaro-prefix");
        installResult = shell(std::string(VELTARO_CMAKE_COMMAND) + " --install " +
                              quoted(VELTARO_BINARY_DIR) + " --prefix " + quoted(prefix()));
    }
    static void TearDownTestSuite() {
        // The drop comes before the resets because it needs both the connection and, through
        // restoredName(), the account. IF EXISTS covers runs in which the restore never happened.
        if (database) {
            database->sql().execute("DROP DATABASE IF EXISTS `" + restoredName() + "`");
        }
        // The account goes before the database it was constructed with.
        prefixDir.reset();
        guideAccount.reset();
        database.reset();
    }
    // The restore event, the queries on the restored copy and the final drop all take the name
    // from here, so they cannot drift apart.
    static std::string restoredName() { return guideAccount->restoreName("1"); }
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-made
    // installation.
    void SetUp() override { ASSERT_EQ(installResult.first, 0) << installResult.second; }

    static fs::path prefix() { return prefixDir->path(); }
    static fs::path unitFile() { return prefix() / "lib/systemd/system/veltaro.service"; }
    static fs::path stateDir() { return prefix() / "var/lib/veltaro"; }
    static fs::path logDir() { return prefix() / "var/log/veltaro"; }
    static fs::path configFile() { return prefix() / "etc/veltaro/veltaro.conf"; }

    // Null until SetUpTestSuite has run, and released in TearDownTestSuite; the static helpers
    // that dereference these pointers are valid only in between.
    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<test::GuideAccount> guideAccount;
    static std::unique_ptr<test::TempDir> prefixDir;
    // Exit status and output of the install command, in that order.
    static std::pair<int, std::string> installResult;
    static std::string account;
};
std::string InstalledServerTest::account;
std::unique_ptr<test::TestDatabase> InstalledServerTest::database;
std::unique_ptr<test::GuideAccount> InstalledServerTest::guideAccount;
std::unique_ptr<test::TempDir> InstalledServerTest::prefixDir;
std::pair<int, std::string> InstalledServerTest::installResult;

TEST_F(InstalledServerTest, InstallLaysOutBinaryConfigurationUnitDocsAndState) {
    for (const char* file : {"bin/qvserver", "etc/veltaro/veltaro.conf", "lib/systemd/system/veltaro.service",
                             "share/doc/veltaro/README.md", "share/doc/veltaro/veltaro.conf.example"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix() / file)) << file;
    }
    for (const char* dir : {"var/lib/veltaro/index", "var/lib/veltaro/backups", "var/lib/veltaro/attachments",
                            "var/log/veltaro"}) {
        EXPECT_TRUE(fs::is_directory(prefix() / dir)) << dir;
    }
    // Masking with owner_exec leaves either that bit or none, so the other permission bits do not
    // affect the check.
    EXPECT_NE(fs::status(prefix() / "bin/qvserver").permissions() & fs::perms::owner_exec, fs::perms::none);
    // It holds the database password: not for everyone's eyes.
    EXPECT_EQ(fs::status(configFile()).permissions() & fs::perms::others_all, fs::perms::none);
}

// Without VELTARO_CONF the installed binary reads the installed configuration, from any
// working directory.
TEST_F(InstalledServerTest, InstalledBinaryDefaultsToTheInstalledConfiguration) {
    // Starting in / rules out a path that resolves only from the build or install directory, and
    // env -u drops a VELTARO_CONF that the test run itself may have inherited.
    const auto [status, output] =
        shell("cd / && env -u VELTARO_CONF " + quoted(prefix() / "bin/qvserver") + " --help");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(
        output.find("The configuration file: " + configFile().string() + " ($VELTARO_CONF names another)."),
        std::string::npos)
        << output;
}

TEST_F(InstalledServerTest, UnitPointsAtTheInstalledLayoutAndVerifies) {
    const std::string unit = test::readFile(unitFile());
    const std::string p = prefix().string();
    for (const std::string& line :
         std::vector<std::string>{"Type=notify", "User=veltaro", "ExecStart=" + p + "/bin/qvserver start",
                                  "Environment=VELTARO_CONF=" + p + "/etc/veltaro/veltaro.conf",
                                  "WorkingDirectory=" + p + "/var/lib/veltaro", "ProtectSystem=strict",
                                  "ReadWritePaths=" + p + "/var/lib/veltaro " + p + "/var/log/veltaro /tmp",
                                  "NoNewPrivileges=yes", "PrivateTmp=no", "RestartPreventExitStatus=2"}) {
        // The newlines on both sides demand a whole line: "Type=notify" would not be satisfied by
        // "Type=notify-reload", nor by a line that is commented out.
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
    }

    // The line checks above have already run by now, so skipping leaves out only the verification
    // by systemd itself.
    if (shell("command -v systemd-analyze").first != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (bash scripts/install-deps.sh test installs it)";
    }
    const auto [status, output] = shell("systemd-analyze verify " + quoted(unitFile()));
    // A failure that does not mention the unit is taken as the tool being unable to run in this
    // environment. One that does name it falls through and fails below.
    if (status != 0 && output.find("veltaro.service") == std::string::npos) {
        GTEST_SKIP() << "systemd-analyze cannot run here: " << output;
    }
    EXPECT_EQ(status, 0) << output;
    // Unknown keys and values are only warnings to systemd; here they fail.
    EXPECT_EQ(output.find("veltaro.service:"), std::string::npos) << output;
}

TEST_F(InstalledServerTest, InstalledServerRunsFromTheLayoutAndTellsReadinessAndStop) {
    // The installed example, with the test database and a free port filled in.
    const int port = test::ServerProcess::freePort();
    const test::DatabaseServer& db = database->server();
    std::string config = test::readFile(configFile());
    const std::pair<std::string, std::string> keys[] = {{"db.host", db.host},
                                                        {"db.user", account},
                                                        {"db.password", kAccountPassword},
                                                        {"db.name", database->name()},
                                                        {"qvserver.port", std::to_string(port)}};
    for (const auto& [key, value] : keys) {
        // For db.host the pattern is "(^|\n)db\.host=[^\n]*": the dot is literal and the key must
        // start a line. Group 1 holds the newline before it, and "$1" puts that back. The
        // replacement is a format string, so a "$" in a value would not be taken literally.
        const std::regex line("(^|\n)" + std::regex_replace(key, std::regex("\\."), "\\.") + "=[^\n]*");
        // Without this check a missing key would go unnoticed, since regex_replace returns the
        // text unchanged when nothing matches.
        ASSERT_TRUE(std::regex_search(config, line)) << key << " is not in the installed example";
        config = std::regex_replace(config, line, "$1" + key + "=" + value);
    }
    test::writeFile(configFile(), config);
    const std::pair<const char*, fs::path> rows[] = {{"directory.logs", logDir()},
                                                     {"directory.search_index", stateDir() / "index"},
                                                     {"directory.backups", stateDir() / "backups"},
                                                     {"directory.attachments", stateDir() / "attachments"}};
    // These directories are read from the settings table, not the configuration file, and are
    // written before the fork so that they are in place when the server starts.
    for (const auto& [name, path] : rows) {
        database->sql().execute("REPLACE INTO settings (NAME, VALUE) VALUES (?, ?)", {name, path.string()});
    }

    // Created before the fork, so that the socket is there however early the server reports.
    NotifySocket notify(prefix() / "notify");
    const std::string binary = (prefix() / "bin/qvserver").string();
    const std::string conf = configFile().string();
    const std::string socketPath = (prefix() / "notify").string();
    const std::string workingDir = stateDir().string();
    const std::string errPath = (prefix() / "server.err").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, not exit or return, so that it never runs the test program's
    // own cleanup or flushes its copied output buffers.
    if (pid == 0) {
        // As the unit runs it: the state directory as working directory, so that the
        // default ../conf path would not find any file.
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || ::chdir(workingDir.c_str()) != 0) {
            _exit(127);
        }
        ::dup2(err, 1);
        ::dup2(err, 2);
        ::setenv("VELTARO_CONF", conf.c_str(), 1);
        ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
        ::execl(binary.c_str(), binary.c_str(), "start", static_cast<char*>(nullptr));
        // Reached only if execl failed, as it does not return otherwise.
        _exit(127);
    }
    // A failed ASSERT returns from the test early; this then kills and collects the server, so
    // none is left running when the suite drops its database and prefix.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};

    const std::string ready = notify.receive(std::chrono::seconds(60));
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    ASSERT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready << "\n" << test::readFile(errPath);
    EXPECT_NE(ready.find("STATUS=Accepting connections on port " + std::to_string(port)), std::string::npos)
        << ready;

    // Ready means the port answers at once, no retry needed.
    const std::string header = "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/plain\r\n\r\n";
    auto request = [port](const std::string& raw) {
        test::TcpClient client(port);
        client.send(raw);
        return client.receiveAll();
    };
    // Compared in full, so an extra or missing header fails as well as a wrong body.
    EXPECT_EQ(request("GET /status HTTP/1.0\r\n\r\n"), header + "OK");
    EXPECT_EQ(request("GET /version HTTP/1.0\r\n\r\n"), header + VELTARO_VERSION);
    EXPECT_TRUE(fs::exists(stateDir() / "index" / "segments.gen"));

    // Events the front end queues, handled with the account's grants only.
    const fs::path restoredFiles = prefix() / "restored";
    fs::create_directories(restoredFiles);
    // Asks the server to work through the queue and waits for one more completion line in its log.
    // If the log holds two such lines beforehand, it waits for a third.
    auto drain = [&] {
        const std::string log = logDir() / "qvserver";
        const auto completedBefore = [&] {
            const std::string text = test::readFile(log);
            std::size_t count = 0;
            for (auto at = text.find("INFO  root - Completed."); at != std::string::npos;
                 at = text.find("INFO  root - Completed.", at + 1)) {
                ++count;
            }
            return count;
        };
        // Counted before the request: a run that finished quickly would otherwise be part of the
        // starting count, and the wait would last until the deadline.
        const std::size_t before = completedBefore();
        request("GET /index_request HTTP/1.0\r\n\r\n");
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < deadline && completedBefore() <= before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Counted once more, so a completion during the last pause still succeeds.
        return completedBefore() > before;
    };
    // Each event is drained before the next is queued, so later ones build on the results of
    // earlier ones. The ASSERT leaves only this lambda; the test itself goes on after a failure.
    auto queue = [&](const std::string& guid, const std::string& type, const std::string& message) {
        database->sql().execute(
            "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES (?, ?, ?, "
            "NOW())",
            {guid, type, message});
        ASSERT_TRUE(drain()) << test::readFile(logDir() / "qvserver");
    };
    queue("installed-1", "LESSON_UPDATE", "profile_id=3\nitem_id=120");
    const std::string search =
        "GET /search?qll=spooler&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0 HTTP/1.0\r\n\r\n";
    // The blank line ends the headers, so the total must open the body. The second request is sent
    // only to describe a failure.
    EXPECT_NE(request(search).find("\r\n\r\ntotal:1\r\n"), std::string::npos) << request(search);
    // The lesson carries labels 5 and 6; the query further down expects only 6 to remain.
    queue("installed-2", "DELETE_LABEL_CATEGORY", "category_id=5");
    queue("installed-3", "BACKUP_ALL", "");
    std::vector<std::string> archives;
    for (const fs::directory_entry& entry : fs::directory_iterator(stateDir() / "backups")) {
        archives.push_back(entry.path().filename().string());
    }
    // The archive's name is not known beforehand, so it is taken from the directory; exactly one
    // entry makes archives[0] both valid and unambiguous.
    ASSERT_EQ(archives.size(), 1u);
    queue("installed-4", "RESTORE_BACKUP_FILE",
          "new_files_dir_location=" + restoredFiles.string() + "\nzip_backup_name=" + archives[0] +
              "\nnew_database_name=" + restoredName());

    const std::string log = test::readFile(logDir() / "qvserver");
    EXPECT_EQ(log.find("An error occurred"), std::string::npos) << log;
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    ResultSet loc = database->sql().executeQuery("SELECT LOC FROM infobase_3 WHERE ID=120");
    ASSERT_TRUE(loc.next());
    // The location lists the ids from the root down: root 1, then lesson 120.
    EXPECT_EQ(loc.getText("LOC"), ".1.120");
    ResultSet labels = database->sql().executeQuery("SELECT LABEL_ID FROM infobase_labels_3");
    ASSERT_TRUE(labels.next());
    EXPECT_EQ(labels.getText("LABEL_ID"), "6");
    EXPECT_FALSE(labels.next());
    ResultSet restored = database->sql().executeQuery("SELECT VALUE FROM `" + restoredName() +
                                                      "`.settings WHERE NAME='directory.search_index'");
    ASSERT_TRUE(restored.next());
    // The source database has the index under the state directory, so this value shows that the
    // restore rewrote the copied setting to the new files directory.
    EXPECT_EQ(restored.getText("VALUE"), (restoredFiles / "indexes").string());
    EXPECT_TRUE(fs::exists(restoredFiles / "indexes" / "segments.gen"));

    ::kill(pid, SIGTERM);
    EXPECT_EQ(notify.receive(std::chrono::seconds(30)), "STOPPING=1");
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    // The process has been collected and its id may be reused, so Reap must no longer signal it.
    reap.pid = -1;
    // A server killed by the signal instead of exiting would fail here; on Linux the raw status
    // would then read 15 for SIGTERM.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    // Read again after the exit, when the server can add nothing more.
    const std::string finalLog = test::readFile(logDir() / "qvserver");
    const std::string last = "INFO  root - Server shutdown gracefully.\n";
    // Guards the subtraction below, which would wrap around for a shorter log and make substr
    // throw.
    ASSERT_GE(finalLog.size(), last.size()) << finalLog;
    EXPECT_EQ(finalLog.substr(finalLog.size() - last.size()), last) << finalLog;
}

}  // namespace
}  // namespace veltaro
