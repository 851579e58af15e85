// Backups and restores through the real server: BACKUP_ALL and RESTORE_BACKUP_FILE rows put
// into process_events_queue as the front end puts them, one /index_request, and then the
// archive, the restored database and files directory, and a second server started on the
// restored copy.
#include "db/SqlQuery.h"
#include "index/IndexBuilder.h"
#include "support/LogCapture.h"
#include "support/LogText.h"
#include "support/ProfileIndex.h"
#include "support/ScopedEnvironment.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include "support/ZipFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using test::countOf;
using test::entryNames;
using test::entryText;
using test::ServerProcess;

using test::kOk;
// User 7 may see both sections of profile 3.
const std::string kSearchDefaults = "&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0";

// Profile 3: root 1 -> 101 -> 102, root 2 -> 103 (private); comment 801 on 101.
const char* const kFixture[] = {
    "INSERT INTO profiles (ID, NAME, STATUS) VALUES (3, 'Support', 'ACTIVE')",
    "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T')",
    "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 3, 1)",
    "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES "
    "(101, 1, 1, 'Routers', '<p>Routers forward packets.</p>', 'ann', 'ann', '2007-02-01 10:00:00', "
    "'2007-02-02 10:00:00'),"
    "(102, 101, 0, 'Firmware', '<p>Router firmware, flashed with care.</p>', 'bob', 'bob', "
    "'2007-03-01 10:00:00', '2007-03-02 10:00:00'),"
    "(103, 2, 0, 'Internal', '<p>Internal router notes.</p>', 'ann', 'ann', '2007-04-01 10:00:00', "
    "'2007-04-02 10:00:00')",
    "INSERT INTO comments_3 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) "
    "VALUES (801, 101, 'cy', '<p>Which router brand?</p>', '2007-06-01 10:00:00', '2007-06-01 10:00:00')",
    "INSERT INTO infobase_labels_3 (LESSON_ID, LABEL_ID) VALUES (101, 5), (102, 5), (102, 9)",
    // Values that the export format has to escape, and a NULL.
    "INSERT INTO settings (NAME, VALUE) VALUES ('front.greeting', 'Tab\\there\\nnew line \"q\" it''s "
    "back\\\\slash Caf\xC3\xA9'), ('front.motd', NULL)",
    "INSERT INTO sessions (SESSION_ID, USER_ID, DATA) VALUES ('s1', 7, 'logged in')",
};
const std::size_t kIndexedDocuments = 4;  // three lessons and one comment

// QVS_BACKUP_yyyy_MM_dd_HH_mm_ss.zip
bool isArchiveName(const std::string& name) {
    const std::string pattern = "QVS_BACKUP_9999_99_99_99_99_99.zip";
    if (name.size() != pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (pattern[i] == '9' ? !digit : name[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// --- logs ---

// The logged messages of `text` as "LEVEL  root - message", without time and thread.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t level = line.find("] ");
        if (level != std::string::npos && line.find(" root - ", level) != std::string::npos) {
            lines.push_back(line.substr(level + 2));
        }
    }
    return lines;
}

// One running server and the log directory it writes to.
struct Installation {
    ServerProcess* server;
    fs::path logs;

    std::string log() const { return test::logIn(logs); }
    std::string logFrom(std::size_t from) const { return test::textFrom(log(), from); }
    bool waitForCompleted(std::size_t before) const {
        for (int i = 0; i < 1200; ++i) {
            if (countOf(log(), "INFO  root - Completed.") > before) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Sends /index_request and waits until the chain it starts ends; returns the log written
    // meanwhile.
    std::string drain() const {
        const std::size_t from = log().size();
        const std::size_t completed = countOf(log(), "INFO  root - Completed.");
        EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
        EXPECT_TRUE(waitForCompleted(completed)) << logFrom(from);
        return logFrom(from);
    }
    std::string search(const std::string& query) const {
        return server->request("GET /search?qll=" + query + kSearchDefaults + " HTTP/1.0\r\n\r\n");
    }
};

class BackupRestoreTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root = std::make_unique<test::TempDir>("veltaro-restore");
        // The servers' scratch directories go below the fixture, where the tests see them.
        fs::create_directories(scratchParent());
        environment = std::make_unique<test::ScopedEnvironment>();
        environment->set("TMPDIR", scratchParent().string());

        database = std::make_unique<test::TestDatabase>("e2e_restore", std::vector<int>{3});
        for (const char* statement : kFixture) {
            sql().execute(statement);
        }
        server = std::make_unique<ServerProcess>(*database);
        test::writeFile(server->attachmentsDir() / "101" / "manual.pdf", std::string(5000, 'm') + "end");
        test::writeFile(server->attachmentsDir() / "readme.txt", "attachments");
        // The start-up task indexes the whole profile.
        queue("REBUILD_ALL_INDEXES", "");
        server->start();
        ASSERT_TRUE(a().waitForCompleted(0)) << a().log();
        ASSERT_EQ(queued(database->name()), 0u) << a().log();
    }

    static void TearDownTestSuite() {
        if (second && second->running()) {
            second->stop();
        }
        if (server && server->running()) {
            EXPECT_EQ(server->stop(), 0) << server->serverErr();
        }
        second.reset();
        secondDatabase.reset();
        server.reset();
        if (database) {
            for (const std::string& name : createdDatabases) {
                database->sql().execute("DROP DATABASE IF EXISTS " + SqlQuery::identifier(name));
            }
        }
        database.reset();
        environment.reset();
        root.reset();
    }

    static SqlQuery& sql() { return database->sql(); }
    static Installation a() { return {server.get(), server->logsDir()}; }
    static fs::path scratchParent() { return *root / "tmp"; }

    // Queues one event in `databaseName` as the front end does, after every row queued
    // before it.
    static void queue(const std::string& type, const std::string& message, std::string databaseName = "") {
        static int sequence = 0;
        ++sequence;
        if (databaseName.empty()) {
            databaseName = database->name();
        }
        sql().execute("INSERT INTO " + SqlQuery::identifier(databaseName) +
                          ".process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES (?, ?, "
                          "?, DATE_ADD('2026-01-01 00:00:00', INTERVAL ? SECOND))",
                      {"event-" + std::to_string(sequence), type, message, std::to_string(sequence)});
    }

    static std::size_t queued(const std::string& databaseName) {
        return sql()
            .executeQuery("SELECT GUID FROM " + SqlQuery::identifier(databaseName) + ".process_events_queue")
            .rowCount();
    }

    // A database name that nothing uses yet; dropped at the end of the file.
    static std::string newDatabaseName(const std::string& suffix) {
        std::string name = database->name() + "_" + suffix;
        createdDatabases.push_back(name);
        return name;
    }

    // An empty directory of the fixture's own (not below the servers' temporary directory).
    static fs::path newDirectory(const std::string& name) {
        const fs::path path = *root / name;
        fs::create_directories(path);
        return path;
    }

    static bool databaseExists(const std::string& name) {
        return sql().executeQuery("SHOW DATABASES LIKE " + SqlQuery::literal(name)).rowCount() > 0;
    }

    static std::vector<std::string> tables(const std::string& databaseName) {
        std::vector<std::string> names;
        ResultSet result = sql().executeQuery("SHOW TABLES FROM " + SqlQuery::identifier(databaseName));
        while (result.next()) {
            names.push_back(*result.get(std::size_t{0}));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::vector<ResultSet::Row> rows(const std::string& databaseName, const std::string& table) {
        std::vector<ResultSet::Row> result =
            sql()
                .executeQuery("SELECT * FROM " + SqlQuery::identifier(databaseName) + "." +
                              SqlQuery::identifier(table))
                .rows();
        std::sort(result.begin(), result.end());
        return result;
    }

    static std::map<std::string, std::optional<std::string>> settings(const std::string& databaseName) {
        std::map<std::string, std::optional<std::string>> result;
        for (const ResultSet::Row& row : rows(databaseName, "settings")) {
            result[*row.at(0)] = row.at(1);
        }
        return result;
    }

    // The archives QVS_BACKUP_<stamp>.zip in the first server's backups directory.
    static std::set<fs::path> archives() {
        std::set<fs::path> found;
        for (const auto& entry : fs::directory_iterator(server->backupsDir())) {
            if (entry.path().filename().string().rfind("QVS_BACKUP_", 0) == 0) {
                found.insert(entry.path());
            }
        }
        return found;
    }

    // What the servers' backups and restores left in their temporary directory (the
    // servers' own directories made by ServerProcess lie there too).
    static std::vector<std::string> leftInScratch() {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(scratchParent())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("veltaro-", 0) != 0) {
                left.push_back(name);
            }
        }
        return left;
    }

    static std::unique_ptr<test::TempDir> root;
    static std::unique_ptr<test::ScopedEnvironment> environment;
    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<ServerProcess> server;
    // The second server, on the restored copy; its TestDatabase only lends the constructor a
    // database for its directory rows, the configuration names the restored one.
    static std::unique_ptr<test::TestDatabase> secondDatabase;
    static std::unique_ptr<ServerProcess> second;
    static std::vector<std::string> createdDatabases;
};
std::unique_ptr<test::TempDir> BackupRestoreTest::root;
std::unique_ptr<test::ScopedEnvironment> BackupRestoreTest::environment;
std::unique_ptr<test::TestDatabase> BackupRestoreTest::database;
std::unique_ptr<ServerProcess> BackupRestoreTest::server;
std::unique_ptr<test::TestDatabase> BackupRestoreTest::secondDatabase;
std::unique_ptr<ServerProcess> BackupRestoreTest::second;
std::vector<std::string> BackupRestoreTest::createdDatabases;

TEST_F(BackupRestoreTest, RestoreWithoutArchiveNameStopsAfterTheDirectoryLine) {
    const fs::path target = newDirectory("target-never");
    const std::string name = newDatabaseName("never");
    queue("RESTORE_BACKUP_FILE", "new_files_dir_location=" + target.string() + "\nnew_database_name=" + name);
    const std::string log = a().drain();

    const std::vector<std::string> lines = messages(log);
    const auto received =
        std::find(lines.begin(), lines.end(),
                  "INFO  root - Event [RESTORE_BACKUP_FILE] received and being processed...");
    ASSERT_NE(received, lines.end()) << log;
    ASSERT_GE(lines.end() - received, 4) << log;
    EXPECT_EQ(received[1], "INFO  root - RESTORE BACKUP RECEIVED.");
    EXPECT_EQ(received[2], "INFO  root - DIRECTORY: " + target.string());
    EXPECT_EQ(received[3], "WARN  root - An error occurred while processing the following event:") << log;
    const std::size_t warning = log.find("An error occurred while processing the following event:");
    ASSERT_NE(warning, std::string::npos);
    EXPECT_NE(log.find("\tThis event will be ignored by QvServer and deleted from the database.\n"
                       "veltaro::VeltaroError: The field [zip_backup_name] does not exist in the message.",
                       warning),
              std::string::npos)
        << log;
    EXPECT_EQ(countOf(log, "BACUP FILE: "), 0u) << log;
    EXPECT_EQ(countOf(log, "DATABASE NAME: "), 0u) << log;
    EXPECT_EQ(countOf(log, "Using scratch directory"), 0u) << log;

    EXPECT_EQ(queued(database->name()), 0u);
    EXPECT_FALSE(databaseExists(name));
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(BackupRestoreTest, RefusedRestoreIsTheEventsWarningAndCreatesNothing) {
    const fs::path target = newDirectory("target-refused");
    const std::string name = newDatabaseName("refused");
    queue("RESTORE_BACKUP_FILE", "new_files_dir_location=" + target.string() +
                                     "\nzip_backup_name=QVS_BACKUP_missing.zip\nnew_database_name=" + name);
    const std::string log = a().drain();

    EXPECT_EQ(countOf(log, "INFO  root - BACUP FILE: QVS_BACKUP_missing.zip\n"), 1u) << log;
    EXPECT_EQ(countOf(log, "INFO  root - DATABASE NAME: " + name + "\n"), 1u) << log;
    EXPECT_EQ(countOf(log, "veltaro::VeltaroError: File [" + server->backupsDir().string() +
                               "/QVS_BACKUP_missing.zip] does not exist."),
              1u)
        << log;
    EXPECT_EQ(queued(database->name()), 0u);
    EXPECT_FALSE(databaseExists(name));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(leftInScratch(), std::vector<std::string>{});
}

// The whole way round: the running server writes a backup, restores it into a second
// database and directory, and a second server starts on the copy and searches it.
TEST_F(BackupRestoreTest, BackupRestoresIntoAnInstallationASecondServerRunsOn) {
    // --- the backup ---
    const std::set<fs::path> before = archives();
    queue("BACKUP_ALL", "");
    const std::string backupGuid =
        sql().executeQuery("SELECT GUID FROM process_events_queue").rows().at(0).at(0).value_or("");
    std::string log = a().drain();
    EXPECT_EQ(countOf(log, "INFO  root - Event [BACKUP_ALL] received and being processed..."), 1u) << log;
    EXPECT_EQ(countOf(log, "An error occurred"), 0u) << log;
    EXPECT_EQ(queued(database->name()), 0u);
    std::set<fs::path> after = archives();
    ASSERT_EQ(after.size(), before.size() + 1) << log;
    fs::path archive;
    for (const fs::path& path : after) {
        if (before.count(path) == 0) {
            archive = path;
        }
    }
    EXPECT_TRUE(isArchiveName(archive.filename().string())) << archive;
    EXPECT_EQ(leftInScratch(), std::vector<std::string>{});

    const std::vector<std::string> names = entryNames(archive);
    const std::set<std::string> entries(names.begin(), names.end());
    for (const char* expected :
         {"/sql/", "/sql/db_schema.sql", "/sql/settings.sql", "/sql/infobase_3.sql", "/sql/comments_3.sql",
          "/sql/process_events_queue.sql", "/files/", "/files/allfiles.zip"}) {
        EXPECT_EQ(entries.count(expected), 1u) << expected;
    }
    EXPECT_EQ(entries.count("/sql/sessions.sql"), 0u);
    EXPECT_NE(entryText(archive, "/sql/db_schema.sql").find("CREATE TABLE `sessions`"), std::string::npos);
    // Each archived path is printed on the server's standard output.
    EXPECT_NE(server->serverOut().find("/files/allfiles.zip\n"), std::string::npos) << server->serverOut();

    // --- the restore, into a new database and an empty directory given without a trailing
    // separator; the archive is named with a leading one ---
    const fs::path restored = newDirectory("restored");
    const std::string copy = newDatabaseName("copy");
    const std::string archiveName = "/" + archive.filename().string();
    queue("RESTORE_BACKUP_FILE", "new_files_dir_location=" + restored.string() +
                                     "\nzip_backup_name=" + archiveName + "\nnew_database_name=" + copy);
    log = a().drain();
    std::vector<std::string> lines = messages(log);
    auto received = std::find(lines.begin(), lines.end(),
                              "INFO  root - Event [RESTORE_BACKUP_FILE] received and being processed...");
    ASSERT_NE(received, lines.end()) << log;
    ASSERT_GE(lines.end() - received, 6) << log;
    EXPECT_EQ(received[1], "INFO  root - RESTORE BACKUP RECEIVED.");
    EXPECT_EQ(received[2], "INFO  root - DIRECTORY: " + restored.string());
    EXPECT_EQ(received[3], "INFO  root - BACUP FILE: " + archiveName);
    EXPECT_EQ(received[4], "INFO  root - DATABASE NAME: " + copy);
    EXPECT_EQ(received[5].rfind(
                  "INFO  root - Using scratch directory at [" + scratchParent().string() + "/QVS_", 0),
              0u)
        << received[5];
    EXPECT_EQ(countOf(log, "INFO  root - LOAD DATA INFILE '"), tables(database->name()).size() - 1) << log;
    EXPECT_EQ(countOf(log, "An error occurred"), 0u) << log;
    EXPECT_EQ(queued(database->name()), 0u);
    EXPECT_EQ(leftInScratch(), std::vector<std::string>{});

    // The tables: every one there, the same rows, "sessions" empty, the queue as it was at
    // the backup, the three directory settings pointing into the restored directory.
    ASSERT_TRUE(databaseExists(copy));
    EXPECT_EQ(tables(copy), tables(database->name()));
    for (const char* table :
         {"profiles", "roles", "profile_user_role", "infobase_3", "infobase_labels_3", "comments_3"}) {
        EXPECT_EQ(rows(copy, table), rows(database->name(), table)) << table;
    }
    EXPECT_EQ(rows(copy, "infobase_3").size(), 3u);
    EXPECT_TRUE(rows(copy, "sessions").empty());
    EXPECT_EQ(rows(database->name(), "sessions").size(), 1u);
    // The BACKUP_ALL row being handled is left out, so that a server pointed at the copy does
    // not start a backup at once.
    EXPECT_TRUE(rows(copy, "process_events_queue").empty());

    std::map<std::string, std::optional<std::string>> expectedSettings = settings(database->name());
    expectedSettings["directory.logs"] = restored.string() + "/log";
    expectedSettings["directory.attachments"] = restored.string() + "/attachments";
    expectedSettings["directory.search_index"] = restored.string() + "/indexes";
    EXPECT_EQ(settings(copy), expectedSettings);
    EXPECT_EQ(settings(copy).at("directory.backups"), server->backupsDir().string());
    EXPECT_EQ(settings(copy).at("front.motd"), std::nullopt);

    // The files: the three trees below the restored directory.
    EXPECT_EQ(test::readFile(restored / "attachments" / "101" / "manual.pdf"),
              std::string(5000, 'm') + "end");
    EXPECT_EQ(test::readFile(restored / "attachments" / "readme.txt"), "attachments");
    const std::string copiedLog = test::readFile(restored / "log" / "qvserver");
    EXPECT_NE(copiedLog.find("INFO  root - Event [BACKUP_ALL] received and being processed..."),
              std::string::npos);
    std::set<std::string> indexFiles;
    for (const auto& entry : fs::directory_iterator(restored / "indexes")) {
        indexFiles.insert(entry.path().filename().string());
    }
    std::set<std::string> serverIndexFiles;
    for (const auto& entry : fs::directory_iterator(server->indexDir())) {
        serverIndexFiles.insert(entry.path().filename().string());
    }
    EXPECT_EQ(indexFiles, serverIndexFiles);

    // --- the first server's next backup archives its own database, not the copy ---
    queue("BACKUP_ALL", "note=any message starts the same backup");
    const std::set<fs::path> beforeSecond = archives();
    log = a().drain();
    EXPECT_EQ(countOf(log, "An error occurred"), 0u) << log;
    fs::path secondArchive;
    for (const fs::path& path : archives()) {
        if (beforeSecond.count(path) == 0) {
            secondArchive = path;
        }
    }
    ASSERT_FALSE(secondArchive.empty()) << log;
    const std::string ownSettings = entryText(secondArchive, "/sql/settings.sql");
    EXPECT_NE(ownSettings.find(server->logsDir().string()), std::string::npos) << ownSettings;
    EXPECT_EQ(ownSettings.find(restored.string()), std::string::npos) << ownSettings;
    EXPECT_EQ(entryText(secondArchive, "/sql/process_events_queue.sql").find(backupGuid), std::string::npos);

    // --- a second server on the restored copy ---
    const std::string routerAnswer = a().search("router");
    EXPECT_NE(routerAnswer.find("total:" + std::to_string(kIndexedDocuments) + "\r\n"), std::string::npos)
        << routerAnswer;

    secondDatabase = std::make_unique<test::TestDatabase>("e2e_restore_b");
    second = std::make_unique<ServerProcess>(*secondDatabase);
    std::string config = second->defaultConfig();
    const std::string ownName = "db.name=" + secondDatabase->name() + "\n";
    ASSERT_NE(config.find(ownName), std::string::npos) << config;
    config.replace(config.find(ownName), ownName.size(), "db.name=" + copy + "\n");
    second->writeConfig(config);
    const Installation b{second.get(), restored / "log"};
    const std::size_t from = b.log().size();
    const std::size_t completedBefore = countOf(b.log(), "INFO  root - Completed.");
    ASSERT_NO_THROW(second->start());
    // Its first task finds the restored queue empty: the copy does not start a backup of its
    // own.
    const std::set<fs::path> beforeSecondServer = archives();
    ASSERT_TRUE(b.waitForCompleted(completedBefore)) << b.logFrom(from);
    log = b.logFrom(from);
    EXPECT_NE(log.find("INFO  root - Veltaro Server "), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "received and being processed..."), 0u) << log;
    EXPECT_EQ(countOf(log, "An error occurred"), 0u) << log;
    EXPECT_EQ(countOf(log, "ERROR"), 0u) << log;
    EXPECT_EQ(queued(copy), 0u);
    EXPECT_EQ(archives(), beforeSecondServer);

    // It searches the restored index with the restored roles: the same answer as the first
    // server's.
    EXPECT_EQ(b.search("router"), routerAnswer);
    const std::string wildcardAnswer = a().search("firmwar*");
    EXPECT_NE(wildcardAnswer.find("#3#102#"), std::string::npos) << wildcardAnswer;
    EXPECT_EQ(b.search("firmwar*"), wildcardAnswer);

    // Its index is its own: a lesson changed in the copy reaches only the second server.
    sql().execute("UPDATE " + SqlQuery::identifier(copy) +
                  ".infobase_3 SET LESSON_BODY='<p>Router firmware, now with zebrafish.</p>' WHERE ID=102");
    queue("LESSON_UPDATE", "profile_id=3\nitem_id=102", copy);
    log = b.drain();
    EXPECT_EQ(countOf(log, "An error occurred"), 0u) << log;
    EXPECT_NE(b.search("zebrafish").find("total:1\r\n"), std::string::npos) << b.search("zebrafish");
    EXPECT_EQ(a().search("zebrafish").find("#3#102#"), std::string::npos);
    EXPECT_EQ(second->stop(), 0);

    // Read in-process once it has stopped, the restored index holds every document.
    test::LogCapture quiet;
    test::openIndexAt(restored / "indexes");
    EXPECT_EQ(IndexBuilder::findDocuments({{"profile_id", "3"}}).size(), kIndexedDocuments);
    IndexBuilder::resetForTests();
    second.reset();
    secondDatabase.reset();
}

}  // namespace
}  // namespace veltaro
