// The real server on a MariaDB whose global sql_mode holds NO_BACKSLASH_ESCAPES (a setting a
// DBA may choose for the whole server): under it a backslash in a string literal is an
// ordinary character and a quote ends the literal, and SELECT ... INTO OUTFILE writes a NULL
// as the word NULL. The server's sessions leave that flag out, so the hostile-input cases
// hold as they do under the default mode, and a backup restores, also into a files
// directory whose name holds quotes and backslashes.
#include "db/SqlQuery.h"
#include "support/EventQueue.h"
#include "support/HostileSql.h"
#include "support/LogText.h"
#include "support/PrivateDatabaseServer.h"
#include "support/ProfileIndex.h"
#include "support/ScopedEnvironment.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using test::countOf;
using test::ServerProcess;

// Rows whose export needs the escape character: quotes, backslashes, a tab, a line feed,
// and NULLs in a text and a date column.
const char* const kDrafts[] = {
    "CREATE TABLE lesson_drafts (ID INT PRIMARY KEY, SAVED_ON DATETIME NULL, BODY TEXT NULL)",
    "INSERT INTO lesson_drafts VALUES (1, NULL, 'it''s a \"draft\"'), (2, '2024-05-06 07:08:09', NULL), "
    "(3, NULL, CONCAT('back', CHAR(92), 'slash', CHAR(9), 'tab', CHAR(10), 'line'))",
};

// `value` as a MESSAGE value: backslashes doubled, so that it arrives as written.
std::string messageValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        out += c == '\\' ? "\\\\" : std::string(1, c);
    }
    return out;
}

class NoBackslashEscapesTest : public test::ServerSuite<NoBackslashEscapesTest> {
  protected:
    static void SetUpTestSuite() {
        root = std::make_unique<test::TempDir>("veltaro-nobackslash");
        fs::create_directories(*root / "tmp");
        environment = std::make_unique<test::ScopedEnvironment>();
        environment->set("TMPDIR", (*root / "tmp").string());
        databaseServer = std::make_unique<test::PrivateDatabaseServer>(*root / "mariadb");
        databaseServer->execute("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')");
        ASSERT_NE(databaseServer->queryValue("SELECT @@GLOBAL.sql_mode").find("NO_BACKSLASH_ESCAPES"),
                  std::string::npos);

        startServer({.database = "e2e_nobackslash",
                     .profiles = {3},
                     .rows =
                         [](SqlQuery& sql) {
                             test::loadHostileFixture(sql);
                             for (const char* statement : kDrafts) {
                                 sql.execute(statement);
                             }
                         },
                     .guidPrefix = "nobackslash-",
                     .queued = {{"REBUILD_ALL_INDEXES", ""}},
                     .openIndex = true});
    }
    static void TearDownTestSuite() {
        stopServer();
        databaseServer.reset();
        environment.reset();
        root.reset();
    }

    static std::vector<ResultSet::Row> rows(const std::string& databaseName, const std::string& table) {
        return database->sql()
            .executeQuery("SELECT * FROM " + SqlQuery::identifier(databaseName) + "." +
                          SqlQuery::identifier(table) + " ORDER BY 1")
            .rows();
    }

    static std::unique_ptr<test::TempDir> root;
    static std::unique_ptr<test::ScopedEnvironment> environment;
    static std::unique_ptr<test::PrivateDatabaseServer> databaseServer;
};
std::unique_ptr<test::TempDir> NoBackslashEscapesTest::root;
std::unique_ptr<test::ScopedEnvironment> NoBackslashEscapesTest::environment;
std::unique_ptr<test::PrivateDatabaseServer> NoBackslashEscapesTest::databaseServer;

TEST_F(NoBackslashEscapesTest, SqlInEveryIdFieldOfEveryEventIsNeverExecuted) {
    test::expectIdFieldsNeverExecuted(*database, *events, *server);
}

TEST_F(NoBackslashEscapesTest, SqlInEverySearchParameterIsTreatedAsData) {
    test::expectSearchParametersAreData(*database, *server);
}

TEST_F(NoBackslashEscapesTest, BackupRestoresIntoADirectoryNamedWithQuotesAndBackslashes) {
    std::set<fs::path> before(fs::directory_iterator(server->backupsDir()), fs::directory_iterator());
    const std::size_t from = server->logText().size();
    events->add("BACKUP_ALL", "");
    ASSERT_TRUE(events->drain(*server));
    fs::path archive;
    for (const auto& entry : fs::directory_iterator(server->backupsDir())) {
        if (before.count(entry.path()) == 0) {
            archive = entry.path();
        }
    }
    ASSERT_FALSE(archive.empty()) << test::textFrom(server->logText(), from);

    // Under the global mode, unescaped, this name would end each settings literal at its
    // first quote and run the rest as SQL.
    const fs::path target = *root / "it's \\ a dir\\'; DROP TABLE profiles; -- \\";
    fs::create_directories(target);
    const std::string copy = database->name() + "_copy";
    events->add("RESTORE_BACKUP_FILE", "new_files_dir_location=" + messageValue(target.string()) +
                                           "\nzip_backup_name=" + archive.filename().string() +
                                           "\nnew_database_name=" + copy);
    ASSERT_TRUE(events->drain(*server));
    const std::string log = test::textFrom(server->logText(), from);
    EXPECT_EQ(countOf(log, "An error occurred"), 0u) << log;
    EXPECT_EQ(countOf(log, test::kSqlSyntaxError), 0u) << log;

    ResultSet settings = database->sql().executeQuery(
        "SELECT NAME, VALUE FROM " + SqlQuery::identifier(copy) + ".settings WHERE NAME LIKE 'directory.%'");
    std::map<std::string, std::string> directories;
    while (settings.next()) {
        directories[settings.getText("NAME")] = settings.getText("VALUE");
    }
    EXPECT_EQ(directories, (std::map<std::string, std::string>{
                               {"directory.attachments", target.string() + "/attachments"},
                               {"directory.backups", server->backupsDir().string()},
                               {"directory.logs", target.string() + "/log"},
                               {"directory.search_index", target.string() + "/indexes"},
                           }));
    for (const char* table : {"profiles", "roles", "profile_user_role", "infobase_3", "infobase_labels_3",
                              "comments_3", "lesson_drafts"}) {
        EXPECT_EQ(rows(copy, table), rows(database->name(), table)) << table;
    }
    EXPECT_EQ(rows(copy, "lesson_drafts").at(0).at(1), std::nullopt);
    EXPECT_TRUE(fs::is_directory(target / "indexes"));
    database->sql().execute("DROP DATABASE IF EXISTS " + SqlQuery::identifier(copy));
}

}  // namespace
}  // namespace veltaro
