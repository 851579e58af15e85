// The server as it runs on a Debian machine: MariaDB runs as its own user (mysql), which is
// a member of the service's group, and the installed qvserver runs as another user (here
// nobody:nogroup, where the package has veltaro:veltaro) with the unit's UMask=0027, its
// netlink sockets denied as the unit's RestrictAddressFamilies denies them, and
// NOTIFY_SOCKET from the test. It logs in with the operator guide's grants only. A start
// that the database refuses tells systemd why; a backup and a restore work between the two
// users and leave nothing for others to read; a failed restore removes what it made; and
// `qvserver stop` from qvserver.host, a network address of this machine, is accepted.
#include "db/ResultSet.h"
#include "support/GuideAccount.h"
#include "support/NetlinkDenial.h"
#include "support/NotifySocket.h"
#include "support/PrivateDatabaseServer.h"
#include "support/ServerProcess.h"
#include "support/Shell.h"
#include "support/SpoolerLesson.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::Shell;

const char* const kPassword = "guide-grants";

// The first IPv4 address of this machine that is not a loopback one ("" when it has none).
std::string networkAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return "";
    }
    std::string found;
    for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {0};
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127 &&
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) {
            found = text;
        }
    }
    ::freeifaddrs(list);
    return found;
}

void handTo(const fs::path& path, uid_t user, gid_t group, mode_t mode) {
    if (::chown(path.c_str(), user, group) != 0 || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot hand over " + path.string());
    }
}

class ServiceUsersTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const passwd* service = ::getpwnam("nobody");
        const passwd* databaseUser = ::getpwnam("mysql");
        if (service == nullptr || databaseUser == nullptr || ::geteuid() != 0) {
            setupError = "needs root, the user nobody and the user mysql (mariadb-server)";
            return;
        }
        serviceUser = service->pw_uid;
        serviceGroup = service->pw_gid;
        root = std::make_unique<test::TempDir>("veltaro-users");
        // Both users walk below the test's directory: MariaDB to its data, the service to its
        // installed layout.
        fs::permissions(root->path(), fs::perms(0755));
        // The database server's user is a member of the service's group, as the guide says.
        databaseServer = std::make_unique<test::PrivateDatabaseServer>(*root / "mariadb", "mysql",
                                                                       std::to_string(serviceGroup));
        database = std::make_unique<test::TestDatabase>("e2e_users", std::vector<int>{3});
        test::loadSpoolerLesson(database->sql());
        account =
            std::make_unique<test::GuideAccount>(*database, "vusr" + std::to_string(::getpid()), kPassword);

        const auto [status, output] =
            Shell::run(std::string(VELTARO_CMAKE_COMMAND) + " --install " +
                       Shell::quoted(VELTARO_BINARY_DIR) + " --prefix " + Shell::quoted(prefix()));
        if (status != 0) {
            setupError = output;
            return;
        }
        // What the package's postinst does for veltaro.
        for (const char* dir : {"var/lib/veltaro", "var/lib/veltaro/index", "var/lib/veltaro/backups",
                                "var/lib/veltaro/attachments", "var/log/veltaro"}) {
            handTo(prefix() / dir, serviceUser, serviceGroup, 0750);
        }
        handTo(configFile(), 0, serviceGroup, 0640);
        // A shared temporary directory like /tmp for the scratch folders.
        fs::create_directories(scratchParent());
        handTo(scratchParent(), 0, 0, 01777);
        for (const auto& [name, path] : std::vector<std::pair<const char*, fs::path>>{
                 {"directory.logs", prefix() / "var/log/veltaro"},
                 {"directory.search_index", stateDir() / "index"},
                 {"directory.backups", stateDir() / "backups"},
                 {"directory.attachments", stateDir() / "attachments"}}) {
            database->sql().execute("REPLACE INTO settings (NAME, VALUE) VALUES (?, ?)",
                                    {name, path.string()});
        }
        host = networkAddress();
        if (host.empty()) {
            host = "127.0.0.1";  // no network interface: the loopback check stands in
        }
        port = test::ServerProcess::freePort();
        notify = std::make_unique<test::NotifySocket>(*root / "notify");
        fs::permissions(*root / "notify", fs::perms::all);  // the service's user sends to it
    }

    static void TearDownTestSuite() {
        stopServer();
        if (database) {
            for (const char* suffix : {"1", "2"}) {
                database->sql().execute("DROP DATABASE IF EXISTS `" + account->restoreName(suffix) + "`");
            }
        }
        notify.reset();
        account.reset();
        database.reset();
        databaseServer.reset();
        root.reset();
    }

    void SetUp() override { ASSERT_EQ(setupError, "") << setupError; }

    static fs::path prefix() { return *root / "prefix"; }
    static fs::path stateDir() { return prefix() / "var/lib/veltaro"; }
    static fs::path logFile() { return prefix() / "var/log/veltaro/qvserver"; }
    static fs::path configFile() { return prefix() / "etc/veltaro/veltaro.conf"; }
    static fs::path scratchParent() { return *root / "tmp"; }

    static void writeConfig(const std::string& password) {
        test::writeFile(configFile(), "db.host=" + databaseServer->host() + "\ndb.user=" + account->name() +
                                          "\ndb.password=" + password + "\ndb.name=" + database->name() +
                                          "\nqvserver.host=" + host + "\nqvserver.port=" +
                                          std::to_string(port) + "\nqvserver.listen_address=" + host + "\n");
    }

    // Starts the installed server as the unit would: the service's user and group and no
    // other groups, umask 0027, netlink denied, the state directory as working directory.
    static pid_t startServer() {
        const std::string binary = (prefix() / "bin/qvserver").string();
        const std::string conf = configFile().string();
        const std::string socketPath = (*root / "notify").string();
        const std::string workingDir = stateDir().string();
        const std::string errPath = (*root / "server.err").string();
        const std::string tmp = scratchParent().string();
        const uid_t user = serviceUser;
        const gid_t group = serviceGroup;
        const pid_t child = ::fork();
        if (child == 0) {
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                ::setresuid(user, user, user) != 0 || ::chdir(workingDir.c_str()) != 0) {
                _exit(127);
            }
            ::umask(0027);
            ::dup2(err, 1);
            ::dup2(err, 2);
            ::setenv("VELTARO_CONF", conf.c_str(), 1);
            ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            if (!test::NetlinkDenial::applyToThisProcess()) {
                _exit(126);
            }
            ::execl(binary.c_str(), binary.c_str(), "start", static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    }
    static void stopServer() {
        if (serverPid > 0) {
            ::kill(serverPid, SIGKILL);
            ::waitpid(serverPid, nullptr, 0);
            serverPid = -1;
        }
    }

    static std::string request(const std::string& raw) {
        test::TcpClient client(host, port);
        client.send(raw);
        return client.receiveAll();
    }
    static std::size_t completedCount() {
        const std::string text = fs::exists(logFile()) ? test::readFile(logFile()) : "";
        std::size_t count = 0;
        for (auto at = text.find("INFO  root - Completed."); at != std::string::npos;
             at = text.find("INFO  root - Completed.", at + 1)) {
            ++count;
        }
        return count;
    }
    // Queues a row, asks for it to be handled and waits until the queue is empty again.
    static bool handle(const std::string& guid, const std::string& type, const std::string& message) {
        database->sql().execute(
            "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES (?, ?, ?, "
            "NOW())",
            {guid, type, message});
        const std::size_t before = completedCount();
        request("GET /index_request HTTP/1.0\r\n\r\n");
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < deadline && completedCount() <= before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return completedCount() > before;
    }
    static std::vector<fs::path> listing(const fs::path& directory) {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            found.push_back(entry.path());
        }
        return found;
    }
    static bool databaseExists(const std::string& name) {
        return database->sql().executeQuery("SHOW DATABASES LIKE '" + name + "'").rowCount() == 1;
    }

    static inline std::string setupError;
    static inline uid_t serviceUser = 0;
    static inline gid_t serviceGroup = 0;
    static inline std::unique_ptr<test::TempDir> root;
    static inline std::unique_ptr<test::PrivateDatabaseServer> databaseServer;
    static inline std::unique_ptr<test::TestDatabase> database;
    static inline std::unique_ptr<test::GuideAccount> account;
    static inline std::unique_ptr<test::NotifySocket> notify;
    static inline std::string host;
    static inline int port = 0;
    static inline pid_t serverPid = -1;
};

// A start the database refuses waits, with an ERROR on each attempt and the reason as the
// unit's status, instead of saying nothing but INFO.
TEST_F(ServiceUsersTest, StartThatTheDatabaseRefusesTellsSystemdWhy) {
    writeConfig("not-the-password");
    serverPid = startServer();
    const std::string status = notify->receive(std::chrono::seconds(30));
    EXPECT_EQ(status.rfind("STATUS=Waiting for the database: Failed to connect, trying after 20 seconds. "
                           "[Access denied for user '" +
                               account->name() + "'",
                           0),
              0u)
        << status;
    stopServer();
    EXPECT_NE(
        test::readFile(*root / "server.err").find("ERROR root - Failed to connect, trying after 20 seconds."),
        std::string::npos)
        << test::readFile(*root / "server.err");
}

TEST_F(ServiceUsersTest, BackupAndRestoreWorkBetweenTheTwoUsers) {
    writeConfig(kPassword);
    serverPid = startServer();
    const std::string ready = notify->receive(std::chrono::seconds(60));
    ASSERT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready << "\n" << test::readFile(*root / "server.err");
    ASSERT_TRUE(handle("users-1", "LESSON_UPDATE", "profile_id=3\nitem_id=120"));

    ASSERT_TRUE(handle("users-2", "BACKUP_ALL", ""));
    const std::vector<fs::path> archives = listing(stateDir() / "backups");
    ASSERT_EQ(archives.size(), 1u) << test::readFile(logFile());
    struct stat archive {};
    ASSERT_EQ(::stat(archives[0].c_str(), &archive), 0);
    EXPECT_EQ(archive.st_uid, serviceUser);
    EXPECT_EQ(archive.st_mode & 07777, 0640u);
    EXPECT_TRUE(listing(scratchParent()).empty());

    // The restore's target as the guide asks for it: existing, empty, the service user's.
    const fs::path restored = *root / "restored";
    fs::create_directories(restored);
    handTo(restored, serviceUser, serviceGroup, 0750);
    const std::string copy = account->restoreName("1");
    ASSERT_TRUE(handle("users-3", "RESTORE_BACKUP_FILE",
                       "new_files_dir_location=" + restored.string() + "\nzip_backup_name=" +
                           archives[0].filename().string() + "\nnew_database_name=" + copy));
    std::string log = test::readFile(logFile());
    EXPECT_EQ(log.find("An error occurred"), std::string::npos) << log;
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    ASSERT_TRUE(databaseExists(copy)) << log;
    ResultSet lesson =
        database->sql().executeQuery("SELECT LABEL FROM `" + copy + "`.infobase_3 WHERE ID=120");
    ASSERT_TRUE(lesson.next());
    EXPECT_EQ(lesson.getText("LABEL"), "Spooler");
    EXPECT_EQ(database->sql().executeQuery("SELECT GUID FROM `" + copy + "`.process_events_queue").rowCount(),
              0u);
    EXPECT_TRUE(fs::exists(restored / "indexes" / "segments.gen"));
    struct stat restoredIndex {};
    ASSERT_EQ(::stat((restored / "indexes").c_str(), &restoredIndex), 0);
    EXPECT_EQ(restoredIndex.st_uid, serviceUser);
    EXPECT_TRUE(listing(scratchParent()).empty());

    // A restore that fails (the name is taken now) removes what it made and touches nothing
    // that was there.
    const fs::path second = *root / "restored-again";
    fs::create_directories(second);
    handTo(second, serviceUser, serviceGroup, 0750);
    ASSERT_TRUE(handle("users-4", "RESTORE_BACKUP_FILE",
                       "new_files_dir_location=" + second.string() + "\nzip_backup_name=" +
                           archives[0].filename().string() + "\nnew_database_name=" + copy));
    log = test::readFile(logFile());
    EXPECT_NE(log.find("The database [" + copy + "] already exists."), std::string::npos) << log;
    EXPECT_TRUE(listing(second).empty());
    EXPECT_TRUE(listing(scratchParent()).empty());
    EXPECT_TRUE(databaseExists(copy));
}

// /shutdown is taken only from the machine's own addresses; qvserver.host is a network
// address here, and the check works without the netlink sockets the sandbox denies.
TEST_F(ServiceUsersTest, StopFromTheHostAddressIsAcceptedWithNetlinkDenied) {
    ASSERT_GT(serverPid, 0) << "the server of the previous case is not running";
    const auto [status, output] = Shell::run("VELTARO_CONF=" + Shell::quoted(configFile()) + " " +
                                             Shell::quoted(prefix() / "bin/qvserver") + " stop");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(notify->receive(std::chrono::seconds(30)), "STOPPING=1");
    int raw = 0;
    ASSERT_EQ(::waitpid(serverPid, &raw, 0), serverPid);
    serverPid = -1;
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    const std::string log = test::readFile(logFile());
    EXPECT_EQ(log.find("was refused"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  root - Server shutdown gracefully."), std::string::npos) << log;
}

}  // namespace
}  // namespace veltaro
