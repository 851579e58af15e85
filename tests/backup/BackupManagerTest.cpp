/*
 * Runs backups and restores against a test database and a tree of directories under one temporary
 * root, both built once for the suite. SetUp points the settings at the "site" tree, clears
 * scratch directories and finished backups, and empties the restore target, so each test starts
 * from the same files. Archives kept under other names, such as good.zip, survive from test to
 * test. Results are judged by opening the archives with libzip helpers and by comparing databases,
 * folders, log lines and error messages. Names from newDatabaseName are dropped when the suite
 * ends.
 */
#include "backup/BackupManager.h"
#include "base/ConfigReader.h"
#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "support/Failure.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include "support/ZipFiles.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using test::entryNames;
using test::entryText;
using test::failureOf;
using test::openZip;
using test::ZipHandle;
using ::testing::HasSubstr;

// --- ZIP files read and made with libzip itself, independently of the code under test ---

std::set<std::uint16_t> fileCompressionMethods(const fs::path& path) {
    ZipHandle archive = openZip(path);
    std::set<std::uint16_t> methods;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat);
        // Directory entries are passed over, since they hold no data whose compression could
        // matter. The set folds equal methods together, so comparing it with one method checks all
        // the files at once.
        if (std::string(stat.name).back() != '/') {
            methods.insert(stat.comp_method);
        }
    }
    return methods;
}

// Entries written as given: a name ending in "/" is a directory entry.
void makeZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int code = 0;
    // An existing file is replaced, which lets a loop write the same archive name again with other
    // entries.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    // ASSERT macros need a function returning void, and they leave only this helper: after a
    // failure here the calling test still goes on.
    ASSERT_NE(archive, nullptr);
    for (const auto& [name, content] : entries) {
        if (name.back() == '/') {
            ASSERT_GE(zip_dir_add(archive, name.c_str(), 0), 0) << name;
        } else {
            // The last argument 0 tells libzip not to free the buffer. It keeps only the pointer,
            // so `entries` must stay alive and unchanged until zip_close.
            zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
            // On success the archive takes over the source, so nothing frees it here.
            ASSERT_GE(zip_file_add(archive, name.c_str(), source, 0), 0) << name;
        }
    }
    ASSERT_EQ(zip_close(archive), 0) << path;  // the buffers are read here, while still alive
}

// The is_directory check comes first because fs::is_empty throws on a path that does not exist; a
// missing path simply gives false.
bool isEmptyDirectory(const fs::path& path) {
    return fs::is_directory(path) && fs::is_empty(path);
}

// --- the fixture: one database and one tree of directories for the file ---

class BackupManagerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root = new test::TempDir("backup");
        // Scratch directories go below the fixture, where the tests can see them come and go.
        fs::create_directories(*root / "tmp");
        environment = std::make_unique<test::ScopedEnvironment>();
        environment->set("TMPDIR", (*root / "tmp").string());

        database = new test::TestDatabase("backup", {1});
        database->configure();
        SqlQuery& sql = database->sql();
        // The "/old/..." paths differ from the directories that useDirectories hands to
        // ConfigReader. They are the stored texts in which the restore test can see which settings
        // were rewritten and which were kept.
        sql.execute(
            "INSERT INTO settings VALUES "
            "('directory.logs','/old/log'),('directory.attachments','/old/attachments'),"
            "('directory.search_index','/old/indexes'),('directory.backups','/old/"
            "backups'),('other.key',NULL)");
        sql.execute("INSERT INTO profiles VALUES (1,'First','ACTIVE')");
        // The body holds a real tab, a line break, a backslash and quotes, and other columns are
        // NULL: the values that a tab-separated dump must escape to come back unchanged. Four
        // backslashes in this source are two in the SQL and one in the stored text.
        sql.execute(
            "INSERT INTO infobase_1 (ID,PID,C_C,LOC,LABEL,LESSON_BODY,CREATED_BY,CREATED_ON) VALUES "
            "(1,0,1,'.1','Root',NULL,'ann','2024-01-02 03:04:05'),"
            "(5,1,0,'.1.5','Caf\xC3\xA9 \"quoted\"','<p>tab\there\nline two \\\\ back\\\\slash "
            "it''s</p>','bob',NULL)");
        sql.execute("INSERT INTO infobase_labels_1 VALUES (5,3),(5,7)");
        sql.execute(
            "INSERT INTO comments_1 (ID,LESSON_ID,POSTED_BY,POSTED_COMMENT) VALUES (9,5,'cy','nice; "
            "really')");
        // A table whose text is not in the database's character set comes back byte for byte.
        sql.execute(
            "CREATE TABLE legacy_latin1 (ID INT PRIMARY KEY, NAME VARCHAR(64)) DEFAULT CHARSET=latin1");
        sql.execute("INSERT INTO legacy_latin1 VALUES (1,'Caf\xC3\xA9 cr\xC3\xA8me')");
        // This row gives the original "sessions" table some content; without it, an empty table
        // after a restore would prove nothing.
        sql.execute("INSERT INTO sessions (SESSION_ID,USER_ID,DATA) VALUES ('s1',4,'secret')");

        // One file lies in a subfolder and one directly in attachments, because only the subfolder
        // gets an entry in the inner archive. The "end" after 3000 equal bytes shows that the
        // content was carried to its last byte.
        test::writeFile(*root / "site/attachments/12/a.pdf", std::string(3000, 'a') + "end");
        test::writeFile(*root / "site/attachments/top.txt", "top");
        test::writeFile(*root / "site/logs/qvserver", "a log line\n");
        test::writeFile(*root / "site/indexes/segments_1", "index bytes");
        fs::create_directories(*root / "backups");
        // A second tree with the same three folder names and nothing in them, chosen with
        // useDirectories("empty").
        for (const char* name : {"attachments", "logs", "indexes"}) {
            fs::create_directories(*root / "empty" / name);
        }
    }

    static void TearDownTestSuite() {
        // The drops run over the connection of `database`, so they come before it is deleted. IF
        // EXISTS is needed because some registered names never became a database or were dropped
        // again by the failed restore.
        for (const std::string& name : createdDatabases) {
            database->sql().execute("DROP DATABASE IF EXISTS " + SqlQuery::identifier(name));
        }
        delete database;
        database = nullptr;
        environment.reset();
        delete root;
        root = nullptr;
    }

    void SetUp() override {
        // Undoes what an earlier test may have set, such as the "empty" tree or a backups
        // directory that does not exist.
        useDirectories("site");
        for (const auto& entry : fs::directory_iterator(backups())) {
            // Only names with the prefix of finished backups go. Copies such as good.zip stay for
            // later tests, and outerArchives() starts out empty.
            if (entry.path().filename().string().rfind("QVS_BACKUP_", 0) == 0) {
                fs::remove(entry.path());
            }
        }
        for (const auto& entry : fs::directory_iterator(tmp())) {
            fs::remove_all(entry.path());
        }
        target = *root / "target";
        // remove_all accepts a missing path, so this also works for the first test. A restore
        // insists on an empty target, hence the fresh folder.
        fs::remove_all(target);
        fs::create_directories(target);
    }

    // A whole archive of the test database, "good.zip" in the backups directory.
    static void ensureGoodArchive() {
        // The archive is made by whichever test needs it first, so the tests can run alone or in
        // another order. Its content is that of the directories and database at that moment.
        if (!fs::exists(backups() / "good.zip")) {
            // A backup prints the paths it archives; capturing them keeps the test output
            // readable.
            testing::internal::CaptureStdout();
            backupAs("good.zip");
            testing::internal::GetCapturedStdout();
        }
    }

    static void useDirectories(const std::string& tree) {
        // `tree` is "site" or "empty" and chooses the three archived folders. The backups
        // directory is the same for both, so finished archives are found in one place.
        ConfigReader::put("directory.attachments", (*root / tree / "attachments").string());
        ConfigReader::put("directory.logs", (*root / tree / "logs").string());
        ConfigReader::put("directory.search_index", (*root / tree / "indexes").string());
        ConfigReader::put("directory.backups", backups().string());
    }

    static fs::path backups() { return *root / "backups"; }
    static fs::path tmp() { return *root / "tmp"; }

    // The archives QVS_BACKUP_<stamp>.zip now in the backups directory.
    static std::vector<fs::path> outerArchives() {
        // Directory iteration has no defined order. Callers therefore check that there is exactly
        // one archive before they take the first.
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(backups())) {
            if (entry.path().filename().string().rfind("QVS_BACKUP_", 0) == 0) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    // Runs a backup and returns its archive, copied under `name` into the backups directory.
    static fs::path backupAs(const std::string& name) {
        // Counts on no finished backup being there beforehand, which SetUp ensures and the removal
        // below keeps true for a second call in the same test.
        BackupManager::backupAll();
        std::vector<fs::path> archives = outerArchives();
        // EXPECT instead of ASSERT, since this function returns a value. With no archive at all,
        // at(0) below throws and ends the test.
        EXPECT_EQ(archives.size(), 1u);
        fs::path copy = backups() / name;
        fs::copy_file(archives.at(0), copy, fs::copy_options::overwrite_existing);
        fs::remove(archives.at(0));
        return copy;
    }

    static std::string newDatabaseName(const std::string& suffix) {
        std::string name = database->name() + "_" + suffix;
        // Registered before the restore runs, so the database is dropped at the end of the suite
        // even if the test fails halfway. Registering a name twice does no harm, because the drop
        // tolerates a missing database.
        createdDatabases.push_back(name);
        return name;
    }

    static std::vector<ResultSet::Row> rows(const std::string& databaseName, const std::string& table) {
        // Ordering by the first column puts the settings in key order, which the restore test's
        // expected list relies on.
        return database->sql()
            .executeQuery("SELECT * FROM " + SqlQuery::identifier(databaseName) + "." +
                          SqlQuery::identifier(table) + " ORDER BY 1")
            .rows();
    }

    static std::vector<std::string> tables(const std::string& databaseName) {
        std::vector<std::string> names;
        ResultSet result =
            database->sql().executeQuery("SHOW TABLES FROM " + SqlQuery::identifier(databaseName));
        while (result.next()) {
            // Read by position because the column's heading contains the database name and so
            // differs from one database to the next.
            names.push_back(*result.get(std::size_t{0}));
        }
        // Sorted here so that the lists of two databases can be compared with ==.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The scratch directory named by the restore's log line.
    static std::string loggedScratch(const test::LogCapture& log) {
        const std::string prefix = "INFO Using scratch directory at [";
        for (const std::string& text : log.lines()) {
            if (text.rfind(prefix, 0) == 0 && text.back() == ']') {
                // Cuts off the prefix and the closing bracket: "INFO Using scratch directory at
                // [/t/QVS_7]" gives "/t/QVS_7". The first matching line wins, so a log that spans
                // two restores must be cleared in between.
                return text.substr(prefix.size(), text.size() - prefix.size() - 1);
            }
        }
        return "";
    }

    static std::string backupConnectionDatabase() {
        // Borrows the connection that restores use and asks which database it has selected.
        // DATABASE() is NULL when there is none, shown as "(none)". Tests call this after a
        // restore to see that the connection is back on the server's own database.
        BorrowedConnection query("backup");
        return query->executeQuery("SELECT DATABASE()").rows().at(0).at(0).value_or("(none)");
    }

    // Shared by all tests of the suite: made in SetUpTestSuite and deleted in TearDownTestSuite,
    // the database before the directory tree.
    static test::TempDir* root;
    static test::TestDatabase* database;
    static std::unique_ptr<test::ScopedEnvironment> environment;
    static std::vector<std::string> createdDatabases;
    // An empty folder made anew by SetUp for each test, into which restores unpack.
    fs::path target;
};
test::TempDir* BackupManagerTest::root = nullptr;
test::TestDatabase* BackupManagerTest::database = nullptr;
std::unique_ptr<test::ScopedEnvironment> BackupManagerTest::environment;
std::vector<std::string> BackupManagerTest::createdDatabases;

// --- backup ---

TEST_F(BackupManagerTest, BackupHoldsEveryTableAndTheThreeFileTrees) {
    testing::internal::CaptureStdout();
    BackupManager::backupAll();
    const std::string printed = testing::internal::GetCapturedStdout();

    std::vector<fs::path> archives = outerArchives();
    ASSERT_EQ(archives.size(), 1u);
    const std::string fileName = archives[0].filename().string();
    ASSERT_THAT(fileName, ::testing::MatchesRegex("QVS_BACKUP_[0-9]{4}(_[0-9]{2}){5}\\.zip"));
    // "QVS_BACKUP_" is 11 characters long and a stamp such as 2024_01_02_03_04_05 is 19. The
    // scratch directory bears the same stamp, which is how its path is known here.
    const std::string stamp = fileName.substr(11, 19);
    const std::string scratch = (tmp() / stamp).string();

    // Every table but "sessions" has its data file; the schema covers all of them.
    std::vector<std::string> all = tables(database->name());
    ASSERT_THAT(all, ::testing::IsSupersetOf({"infobase_1", "sessions", "settings"}));
    // Entry names in the outer archive begin with "/", and both folders have entries of their own.
    // The data files are added from the real table list, so a new table in the test schema needs
    // no change here.
    std::set<std::string> expected = {"/sql/", "/sql/db_schema.sql", "/files/", "/files/allfiles.zip"};
    for (const std::string& table : all) {
        if (table != "sessions") {
            expected.insert("/sql/" + table + ".sql");
        }
    }
    const std::vector<std::string> names = entryNames(archives[0]);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // The set above hides duplicates; equal counts show that no entry was written twice.
    EXPECT_EQ(names.size(), expected.size());
    // Index of an entry in archive order. A name that is missing gives names.size(), the position
    // past the end.
    auto position = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    // A folder's entry has to come before the entries of the files in it.
    EXPECT_LT(position("/sql/"), position("/sql/db_schema.sql"));
    EXPECT_LT(position("/files/"), position("/files/allfiles.zip"));
    EXPECT_EQ(fileCompressionMethods(archives[0]), std::set<std::uint16_t>{ZIP_CM_DEFLATE});
    // The backup prints one path per line, for the files of the scratch directory as well as for
    // those of the settings' directories.
    EXPECT_THAT(printed, HasSubstr(scratch + "/sql/db_schema.sql\n"));
    EXPECT_THAT(printed, HasSubstr((*root / "site/logs/qvserver").string() + "\n"));

    // The schema text is each SHOW CREATE TABLE in "show tables" order, each closed by ";\n".
    std::string schema;
    ResultSet shown = database->sql().executeQuery("show tables;");
    while (shown.next()) {
        ResultSet creation = database->sql().executeQuery("SHOW CREATE TABLE " +
                                                          SqlQuery::identifier(*shown.get(std::size_t{0})));
        // The result has a single row, and the cursor must be moved onto it before a column can be
        // read. Column 0 is the table's name, column 1 its CREATE statement.
        creation.next();
        schema += *creation.get(std::size_t{1}) + ";\n";
    }
    EXPECT_EQ(entryText(archives[0], "/sql/db_schema.sql"), schema);
    EXPECT_THAT(schema, HasSubstr("CREATE TABLE `infobase_1`"));
    EXPECT_THAT(schema, HasSubstr("CREATE TABLE `sessions`"));
    // Data files are tab-separated and write NULL as \N. These are the root's ID, PID, C_C, LOC,
    // LABEL, its NULL LESSON_BODY and CREATED_BY, in the table's column order.
    EXPECT_THAT(entryText(archives[0], "/sql/infobase_1.sql"), HasSubstr("1\t0\t1\t.1\tRoot\t\\N\tann"));

    // The inner archive: folder names instead of the settings' paths, no entries of their own.
    const fs::path inner = *root / "inner.zip";
    // The helpers open archives by path, so the inner archive's bytes are first written to a file
    // of their own.
    test::writeFile(inner, entryText(archives[0], "/files/allfiles.zip"));
    const std::vector<std::string> innerNames = entryNames(inner);
    // Unlike the outer archive's names, these have no leading "/". The folder "logs" appears as
    // "log", while the subfolder 12 keeps its own entry.
    EXPECT_EQ(std::set<std::string>(innerNames.begin(), innerNames.end()),
              (std::set<std::string>{"attachments/12/", "attachments/12/a.pdf", "attachments/top.txt",
                                     "log/qvserver", "indexes/segments_1"}));
    auto innerPosition = [&](const std::string& name) {
        return std::find(innerNames.begin(), innerNames.end(), name) - innerNames.begin();
    };
    EXPECT_LT(innerPosition("attachments/12/"), innerPosition("attachments/12/a.pdf"));
    EXPECT_EQ(entryText(inner, "attachments/12/a.pdf"), std::string(3000, 'a') + "end");
    EXPECT_EQ(fileCompressionMethods(inner), std::set<std::uint16_t>{ZIP_CM_DEFLATE});

    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_TRUE(isEmptyDirectory(tmp()));
}

TEST_F(BackupManagerTest, EntryNamesStayRelativeWhenTheTemporaryDirectoryIsWrittenLoosely) {
    // A doubled separator in TMPDIR: the listed paths are normalised, the scratch text must be too.
    const std::string loose = root->str() + "//tmp/";
    setenv("TMPDIR", loose.c_str(), 1);
    testing::internal::CaptureStdout();
    // backupAs finds the archive as usual, because only TMPDIR changes and the backups directory
    // stays the same.
    const fs::path archive = backupAs("loose.zip");
    testing::internal::GetCapturedStdout();
    // SetUp does not set TMPDIR, so the plain path has to be put back here for the tests that
    // follow.
    setenv("TMPDIR", tmp().c_str(), 1);
    const std::vector<std::string> names = entryNames(archive);
    EXPECT_THAT(names, ::testing::Contains("/sql/db_schema.sql"));
    EXPECT_THAT(names, ::testing::Contains("/files/allfiles.zip"));
    EXPECT_TRUE(isEmptyDirectory(tmp()));
}

TEST_F(BackupManagerTest, EmptyDirectoriesGiveAnEmptyInnerArchive) {
    // With no files and no subfolders there is nothing to list, and the three top folders get no
    // entries. The archive must still be written, since the outer one contains it and it is opened
    // below.
    useDirectories("empty");
    testing::internal::CaptureStdout();
    BackupManager::backupAll();
    testing::internal::GetCapturedStdout();
    std::vector<fs::path> archives = outerArchives();
    ASSERT_EQ(archives.size(), 1u);
    const fs::path inner = *root / "empty-inner.zip";
    test::writeFile(inner, entryText(archives[0], "/files/allfiles.zip"));
    EXPECT_TRUE(entryNames(inner).empty());
}

TEST_F(BackupManagerTest, FailedBackupLeavesNoArchiveAndNoScratch) {
    // A file that cannot be read, in the files being archived.
    fs::create_symlink(*root / "nowhere", *root / "site/attachments/dangling");
    // The dangling link shows up when the folder is listed but cannot be opened, so the failure
    // comes when the files are already being archived.
    EXPECT_THROW(BackupManager::backupAll(), VeltaroError);
    // The "site" tree is shared by the suite; a link left behind would make each later backup of
    // it fail.
    fs::remove(*root / "site/attachments/dangling");
    EXPECT_TRUE(outerArchives().empty());
    EXPECT_TRUE(isEmptyDirectory(tmp()));

    // The same while the outer archive is being written.
    const fs::path scratch = *root / "scratch-copy";
    // A scratch directory made by hand and passed straight to zipScratchDirectory moves the
    // failure to the last step, past the dump and the inner archive.
    test::writeFile(scratch / "sql/db_schema.sql", "x");
    fs::create_directories(scratch / "files");
    fs::create_symlink(*root / "nowhere", scratch / "files/dangling");
    EXPECT_THROW(BackupManager::zipScratchDirectory("2024_01_01_00_00_00", scratch.string()), VeltaroError);
    EXPECT_TRUE(isEmptyDirectory(backups()) || outerArchives().empty());
    for (const auto& entry : fs::directory_iterator(backups())) {
        // Looks for the prefix anywhere in the name, so a partly written file under a longer name
        // would be noticed too.
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("QVS_BACKUP_")))
            << entry.path();
    }

    // A backups directory that does not exist.
    ConfigReader::put("directory.backups", (*root / "no-such-dir").string());
    // Here the scratch directory can be made but the archive has nowhere to go; the scratch must
    // be removed all the same. SetUp sets the backups directory right again for the next test.
    EXPECT_THROW(BackupManager::backupAll(), VeltaroError);
    EXPECT_TRUE(isEmptyDirectory(tmp()));
}

TEST_F(BackupManagerTest, RemoveScratchChecksItsFoldersBeforeDeleting) {
    // Each round leaves out one of the two folders. The names are std::string so that comparing
    // them with `folder` compares text; two char pointers would compare addresses.
    for (const std::string& missing : std::vector<std::string>{"sql", "files"}) {
        const fs::path scratch = tmp() / ("s" + missing);
        for (const char* folder : {"sql", "files"}) {
            if (missing != folder) {
                test::writeFile(scratch / folder / "f", "x");
            }
        }
        const std::string missingPath = (scratch / missing).string();
        EXPECT_EQ(failureOf([&] { BackupManager::removeScratch(scratch.string()); }),
                  missingPath + " is not a directory.");
        // The file in the folder that does exist is still there, so both folders are checked
        // before anything is deleted. With "files" missing, deleting as it goes would already have
        // emptied "sql".
        EXPECT_TRUE(fs::exists(scratch / (missing == "sql" ? "files" : "sql") / "f"));
    }
    // Deletion goes one level into each folder: a non-empty subfolder stays, without an error.
    const fs::path scratch = tmp() / "deep";
    test::writeFile(scratch / "sql/a.sql", "x");
    test::writeFile(scratch / "files/sub/b", "x");
    EXPECT_NO_THROW(BackupManager::removeScratch(scratch.string()));
    EXPECT_FALSE(fs::exists(scratch / "sql"));
    EXPECT_TRUE(fs::exists(scratch / "files/sub/b"));

    // A folder that is a link to a directory is not one of the scratch folders: nothing is
    // deleted through it.
    const fs::path linked = tmp() / "linked";
    const fs::path elsewhere = *root / "elsewhere";
    test::writeFile(elsewhere / "keep", "x");
    fs::create_directories(linked / "files");
    fs::create_directory_symlink(elsewhere, linked / "sql");
    // fs::is_directory follows links and would accept this one, so the expected refusal depends on
    // looking at the link itself. The message is the same as for a missing folder.
    EXPECT_EQ(failureOf([&] { BackupManager::removeScratch(linked.string()); }),
              (linked / "sql").string() + " is not a directory.");
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    fs::remove_all(elsewhere);
}

// The scratch path is the temporary directory plus a time stamp that anyone can predict to
// the second. Something planted there beforehand (a link to another user's folder, or a
// folder of theirs whose "sql" is such a link) makes the backup fail before it writes
// anything, and nothing is written or deleted through the link.
TEST_F(BackupManagerTest, BackupRefusesAScratchPathThatExistsAlready) {
    const fs::path victim = *root / "victim";
    // One way to occupy the scratch path. `plant` is called once for each predicted path and
    // creates something there; `name` labels the case in failure messages.
    struct Planting {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    // The lambdas hold `victim` by reference, which is sound because they are called only within
    // this test.
    const std::vector<Planting> cases = {
        {"link to a folder", [&](const fs::path& at) { fs::create_directory_symlink(victim, at); }},
        {"dangling link", [&](const fs::path& at) { fs::create_symlink(victim / "made-through-link", at); }},
        {"folder whose sql is a link",
         [&](const fs::path& at) {
             // The scratch path itself is a real folder here and only its "sql" is a link, so a
             // check that looks only for a link at the top would miss this case.
             fs::create_directory(at);
             fs::create_directory_symlink(victim, at / "sql");
         }},
    };
    for (const Planting& planting : cases) {
        SCOPED_TRACE(planting.name);
        // Each case starts with a folder holding the one file "theirs", so whatever else turns up
        // in it came from that case.
        fs::remove_all(victim);
        test::writeFile(victim / "theirs", "x");
        // The stamps of the next seconds, so that the backup meets one whenever it starts.
        std::vector<fs::path> planted;
        const std::time_t now = std::time(nullptr);
        for (int second = 0; second < 5; ++second) {
            // Adding to the time_t lets the calendar carry over: a start at 03:04:58 plants the
            // stamps 03_04_58, 03_04_59, 03_05_00, 03_05_01 and 03_05_02.
            const std::time_t then = now + second;
            std::tm local{};
            localtime_r(&then, &local);
            char stamp[32];
            // Must give the same local-time format as the backup's own stamp, otherwise the
            // planted paths would not be in its way.
            std::strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &local);
            planted.push_back(tmp() / stamp);
            planting.plant(planted.back());
        }
        EXPECT_THAT(failureOf([] { BackupManager::backupAll(); }), HasSubstr("] exists already"));
        std::vector<std::string> theirs;
        for (const auto& entry : fs::recursive_directory_iterator(victim)) {
            theirs.push_back(fs::relative(entry.path(), victim).string());
        }
        // Exactly the one original file: nothing was deleted through the links, and nothing such
        // as "sql" or "made-through-link" was created through them.
        EXPECT_EQ(theirs, std::vector<std::string>{"theirs"});
        EXPECT_TRUE(outerArchives().empty());
        for (const fs::path& path : planted) {
            // symlink_status looks at the link itself. A plain fs::exists(path) would follow the
            // dangling link and report false although the link is still there.
            EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
            // remove_all deletes a link without following it, so `victim` keeps its content. The
            // paths must be free again because the next case may start within the same seconds.
            fs::remove_all(path);
        }
    }
    fs::remove_all(victim);
}

// --- restore ---

TEST_F(BackupManagerTest, RestoreRebuildsTheInstallationBesideTheRunningOne) {
    testing::internal::CaptureStdout();
    backupAs("full.zip");
    testing::internal::GetCapturedStdout();

    for (bool trailingSeparator : {false, true}) {
        SCOPED_TRACE(trailingSeparator ? "with a trailing separator" : "without a trailing separator");
        // Hides the fixture's `target`: each pass needs an empty folder of its own, and the first
        // pass has filled the other one.
        const fs::path target = *root / (trailingSeparator ? "restored-a" : "restored-b");
        fs::create_directories(target);
        const std::string targetText = target.string() + (trailingSeparator ? "/" : "");
        const std::string name = newDatabaseName(trailingSeparator ? "ra" : "rb");
        // A new capture for each pass, so the scratch path and the counts below belong to this
        // restore alone.
        test::LogCapture log;

        BackupManager::restoreBackup("full.zip", name, targetText);

        for (const std::string& table : tables(database->name())) {
            SCOPED_TRACE(table);
            // The schema in the archive covers "sessions" but there is no data file for it, so the
            // table comes back empty. "settings" is compared separately below because the restore
            // rewrites some of its rows.
            if (table == "sessions") {
                EXPECT_TRUE(rows(name, table).empty());
            } else if (table != "settings") {
                EXPECT_EQ(rows(name, table), rows(database->name(), table));
            }
        }
        EXPECT_EQ(tables(name), tables(database->name()));
        // The original still has its session row, which gives the check for an empty restored
        // table its meaning.
        EXPECT_FALSE(rows(database->name(), "sessions").empty());
        const std::string base = target.string() + "/";
        // The three directories that were unpacked now lead below the target, with a single "/"
        // even when the target text ended in one. The backups directory and the unrelated key keep
        // their old values, NULL included.
        EXPECT_EQ(rows(name, "settings"), (std::vector<ResultSet::Row>{
                                              {"directory.attachments", base + "attachments"},
                                              {"directory.backups", "/old/backups"},
                                              {"directory.logs", base + "log"},
                                              {"directory.search_index", base + "indexes"},
                                              {"other.key", std::nullopt},
                                          }));
        EXPECT_EQ(test::readFile(target / "attachments/12/a.pdf"), std::string(3000, 'a') + "end");
        EXPECT_EQ(test::readFile(target / "attachments/top.txt"), "top");
        EXPECT_EQ(test::readFile(target / "log/qvserver"), "a log line\n");
        EXPECT_EQ(test::readFile(target / "indexes/segments_1"), "index bytes");

        const std::string scratch = loggedScratch(log);
        EXPECT_THAT(scratch, ::testing::MatchesRegex(".*/QVS_[0-9]+"));
        EXPECT_FALSE(fs::exists(scratch));
        // One load statement per data file: every table except "sessions", hence the size less
        // one.
        EXPECT_EQ(log.count("INFO", "LOAD DATA INFILE '" + scratch + "/sql/"), tables(name).size() - 1);
        EXPECT_TRUE(
            log.contains("INFO", "LOAD DATA INFILE '" + scratch +
                                     "/sql/infobase_1.sql' INTO TABLE infobase_1 CHARACTER SET binary;"));
        EXPECT_EQ(backupConnectionDatabase(), database->name());
    }

    // The next backup archives the server's own database again, not the restored copy.
    database->sql().execute("INSERT INTO infobase_1 (ID,PID,LABEL) VALUES (77,1,'only in the original')");
    testing::internal::CaptureStdout();
    const fs::path again = backupAs("again.zip");
    testing::internal::GetCapturedStdout();
    database->sql().execute("DELETE FROM infobase_1 WHERE ID=77");
    EXPECT_THAT(entryText(again, "/sql/infobase_1.sql"), HasSubstr("only in the original"));
}

// The queue row that asked for the backup is not in its dump (a server pointed at the restored
// copy would start a backup at once), every other row is; and whatever the umask, the archive
// is for the service's user and group only.
TEST_F(BackupManagerTest, DumpLeavesOutItsOwnQueueRowAndTheArchiveIsTheGroupsOnly) {
    SqlQuery& sql = database->sql();
    // The row with a NULL GUID matters: in SQL, comparing NULL with <> gives NULL, not true, so a
    // plain "GUID <> 'own-backup'" condition would leave that row out of the dump as well.
    sql.execute(
        "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES "
        "('own-backup', 'BACKUP_ALL', NULL, NOW()), ('later-row', 'LESSON_UPDATE', 'item_id=5', NOW()), "
        "(NULL, 'LESSON_DELETE', 'item_id=6', NOW())");
    // Files created with mode 0666 would end up as 0666, 0640 and 0600 under these masks.
    // Expecting 0640 each time shows that the archive's mode does not depend on the mask.
    for (const mode_t mask : {mode_t{0000}, mode_t{0027}, mode_t{0077}}) {
        SCOPED_TRACE(mask);
        // The mask belongs to the whole process. It is set back before the ASSERT below, which
        // could otherwise leave the test with the changed mask in force.
        const mode_t before = ::umask(mask);
        testing::internal::CaptureStdout();
        BackupManager::backupAll(std::string("own-backup"));
        testing::internal::GetCapturedStdout();
        ::umask(before);
        const std::vector<fs::path> archives = outerArchives();
        ASSERT_EQ(archives.size(), 1u);
        // Compared for equality, so group write and any right for others fail the test just as a
        // missing group read does.
        EXPECT_EQ(fs::status(archives[0]).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        const std::string queue = entryText(archives[0], "/sql/process_events_queue.sql");
        EXPECT_THAT(queue, ::testing::Not(HasSubstr("own-backup")));
        EXPECT_THAT(queue, HasSubstr("later-row"));
        EXPECT_THAT(queue, HasSubstr("LESSON_DELETE"));
        // Removed so that the next pass finds exactly one archive again.
        fs::remove(archives[0]);
    }
    sql.execute("DELETE FROM process_events_queue");
}

TEST_F(BackupManagerTest, BadDatabaseNameIsRefusedBeforeAnythingHappens) {
    // The archive and the target are invalid too. An error that speaks of the database name
    // therefore shows that the name is checked before either of them, and the empty log and
    // scratch area show that nothing had begun.
    for (const std::string& name :
         std::vector<std::string>{"", "x-y", "a;DROP DATABASE x", "caf\xC3\xA9", "a b", "`x`", "x'"}) {
        test::LogCapture log;
        const std::string message =
            failureOf([&] { BackupManager::restoreBackup("missing.zip", name, "/nowhere"); });
        EXPECT_THAT(message, HasSubstr("[" + name + "]"));
        EXPECT_THAT(message, HasSubstr("database name"));
        EXPECT_TRUE(isEmptyDirectory(tmp()));
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(BackupManagerTest, ArchiveNameLeadingOutsideTheBackupsDirectoryIsRefused) {
    ensureGoodArchive();
    // A complete archive is placed just outside the backups directory, so the refusals cannot be
    // explained by a file that is missing or broken.
    fs::copy_file(backups() / "good.zip", *root / "outside.zip", fs::copy_options::overwrite_existing);
    // The third name has two leading separators: one is dropped, as the next test shows for
    // "/good.zip", and what remains is still an absolute path. The last two use a drive prefix and
    // backslashes.
    for (const std::string& name : std::vector<std::string>{"../outside.zip", "sub/../../outside.zip",
                                                            "/" + (*root / "outside.zip").string(),
                                                            "C:outside.zip", "..\\outside.zip"}) {
        const std::string message = failureOf(
            [&] { BackupManager::restoreBackup(name, newDatabaseName("outside"), target.string()); });
        EXPECT_THAT(message, HasSubstr("[" + name + "]"));
        EXPECT_THAT(message, HasSubstr("outside the backups directory"));
        EXPECT_TRUE(isEmptyDirectory(tmp()));
    }
}

TEST_F(BackupManagerTest, MissingArchiveAndMissingOrNonEmptyTarget) {
    ensureGoodArchive();
    // "newdb" is not registered for dropping, because the restores of this test fail before a
    // database is created.
    EXPECT_EQ(failureOf([&] { BackupManager::restoreBackup("missing.zip", "newdb", target.string()); }),
              "File [" + backups().string() + "/missing.zip] does not exist.");
    EXPECT_TRUE(isEmptyDirectory(tmp()));

    const std::string absent = (*root / "absent").string();
    EXPECT_EQ(failureOf([&] { BackupManager::restoreBackup("good.zip", "newdb", absent); }),
              "Directory [" + absent + "] does not exist.");

    // The leading separator is dropped, and the check comes after the scratch copy is unpacked;
    // the failed restore removes that copy and leaves the operator's folder as it was.
    fs::create_directories(target / "empty-subfolder");
    test::LogCapture log;
    // Even an empty subfolder makes the target count as not empty.
    EXPECT_EQ(failureOf([&] { BackupManager::restoreBackup("/good.zip", "newdb", target.string()); }),
              "The directory [" + target.string() + "] must be empty.");
    const std::string scratch = loggedScratch(log);
    EXPECT_EQ(fs::path(scratch).parent_path(), tmp());
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_TRUE(fs::is_directory(target / "empty-subfolder"));
    fs::remove(target / "empty-subfolder");
}

TEST_F(BackupManagerTest, TakenDatabaseNameIsRefusedAfterTheFilesAreUnpacked) {
    ensureGoodArchive();
    // The process id keeps runs on the same server apart. As a LIKE pattern, bkxa_y_7 matches
    // bkxaby_7: the first "_" stands for the "b" and the second matches the underscore itself.
    const std::string lookalike = "bkxaby_" + std::to_string(getpid());
    createdDatabases.push_back(lookalike);
    database->sql().execute("CREATE DATABASE " + lookalike);
    // LIKE makes "_" match any one character, so xa_y is taken by xaby.
    for (const std::string& name :
         std::vector<std::string>{database->name(), "bkxa_y_" + std::to_string(getpid())}) {
        // Each name is tried with an empty target, so that the check after the failure sees only
        // what this restore left.
        fs::remove_all(target);
        fs::create_directories(target);
        test::LogCapture log;
        EXPECT_EQ(failureOf([&] { BackupManager::restoreBackup("good.zip", name, target.string()); }),
                  "The database [" + name + "] already exists.");
        // The files it had unpacked are gone again; the database that exists is not touched.
        EXPECT_TRUE(isEmptyDirectory(target));
        EXPECT_FALSE(fs::exists(loggedScratch(log)));
        EXPECT_EQ(backupConnectionDatabase(), database->name());
    }
    // The lookalike must still exist and still have no tables; a restore that had gone on would
    // have filled it from the schema.
    EXPECT_TRUE(tables(lookalike).empty());
    EXPECT_EQ(database->sql().executeQuery("SHOW DATABASES LIKE '" + lookalike + "'").rowCount(), 1u);
    EXPECT_FALSE(tables(database->name()).empty());
}

TEST_F(BackupManagerTest, ArchiveWithoutItsPartsIsRefused) {
    // The archive unpacks without trouble but brings no "files" folder, so the restore stops at
    // the inner archive, before it creates a database.
    makeZip(backups() / "no-inner.zip", {{"/sql/", ""}, {"/sql/db_schema.sql", ""}});
    test::LogCapture log;
    std::string message =
        failureOf([&] { BackupManager::restoreBackup("no-inner.zip", "never_made", target.string()); });
    EXPECT_EQ(message, "Zip file [" + loggedScratch(log) + "/files/allfiles.zip] does not exist.");

    // Without a schema the restore fails after it created the database; the "backup"
    // connection is still brought back to the server's own database.
    const fs::path empty = *root / "empty.zip";
    // The length is given because the text contains zero bytes, at which an ordinary C string
    // would end. The temporary stream closes at the end of this statement, so the file is complete
    // when the next line reads it.
    std::ofstream(empty, std::ios::binary).write("PK\5\6\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
    makeZip(backups() / "no-schema.zip", {{"/files/", ""}, {"/files/allfiles.zip", test::readFile(empty)}});
    // loggedScratch returns the first match, so without this it would report the scratch directory
    // of the restore above.
    log.clear();
    const std::string name = newDatabaseName("noschema");
    message = failureOf([&] { BackupManager::restoreBackup("no-schema.zip", name, target.string()); });
    EXPECT_EQ(message, "File [" + loggedScratch(log) + "/sql/db_schema.sql] does not exist.");
    // The database it had created is dropped again, the scratch copy removed.
    EXPECT_EQ(database->sql().executeQuery("SHOW DATABASES LIKE '" + name + "'").rowCount(), 0u);
    EXPECT_FALSE(fs::exists(loggedScratch(log)));
    EXPECT_TRUE(isEmptyDirectory(target));
    EXPECT_EQ(backupConnectionDatabase(), database->name());
}

TEST_F(BackupManagerTest, EntriesLeadingOutsideTheDestinationAreRefused) {
    // Each name leads out of the destination in another way: by "..", by ".." behind a real
    // folder, by a second leading separator, and by a drive prefix.
    for (const std::string& entry : std::vector<std::string>{"/../escaped.txt", "/sql/../../escaped.txt",
                                                             "//escaped.txt", "/C:escaped.txt"}) {
        SCOPED_TRACE(entry);
        makeZip(backups() / "evil.zip", {{"/sql/", ""}, {entry, "gotcha"}});
        const std::string message =
            failureOf([&] { BackupManager::restoreBackup("evil.zip", "never_made", target.string()); });
        EXPECT_THAT(message, HasSubstr("[" + entry + "]"));
        // Both places where a file could have landed: from a scratch directory directly below
        // tmp(), "/../escaped.txt" and "/sql/../../escaped.txt" lead to tmp()/escaped.txt, and
        // "//escaped.txt" leads to /escaped.txt.
        EXPECT_FALSE(fs::exists(tmp() / "escaped.txt"));
        EXPECT_FALSE(fs::exists("/escaped.txt"));
    }
}

TEST_F(BackupManagerTest, UnzipChecksItsDestinationAndDirectoryEntries) {
    const fs::path archive = *root / "dirs.zip";
    makeZip(archive, {{"/a/", ""}, {"/a/b/", ""}, {"/a/b/f", "data"}, {"/loose/file", "x"}});
    const std::string absent = (*root / "absent").string();
    // The destination must exist already; unzipArchive does not create it.
    EXPECT_EQ(failureOf([&] { BackupManager::unzipArchive(archive.string(), absent); }),
              "The folder to unzip in does not exist [" + absent + "]");

    BackupManager::unzipArchive(archive.string(), target.string());
    EXPECT_EQ(test::readFile(target / "a/b/f"), "data");
    EXPECT_EQ(test::readFile(target / "loose/file"), "x");  // its folder had no entry

    // The first run created "a", so the directory entry "/a/" now meets an existing folder. That
    // is an error, which means an archive can be unpacked only once into the same place.
    EXPECT_EQ(failureOf([&] { BackupManager::unzipArchive(archive.string(), target.string()); }),
              "Cant create the required directories.");
}

// --- the RESTORE_BACKUP_FILE handler ---

TEST_F(BackupManagerTest, RestoreEventLogsItsFieldsAsItReadsThem) {
    std::map<std::string, std::string> fields = {{"new_files_dir_location", target.string()}};
    // Holds `fields` by reference, so the values added further down are seen by the second call. A
    // missing field throws, which stops the handler at that point.
    auto getField = [&](const std::string& name) {
        auto found = fields.find(name);
        if (found == fields.end()) {
            throw VeltaroError("missing " + name);
        }
        return found->second;
    };
    {
        // This capture ends with the block, so the lines of the second call are collected
        // separately.
        test::LogCapture log;
        EXPECT_EQ(failureOf([&] { BackupManager::handleRestoreEvent(getField); }), "missing zip_backup_name");
        // The directory is logged although the next field is missing: each field is logged when it
        // is read, not after all of them have been.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO RESTORE BACKUP RECEIVED.",
                                                         "INFO DIRECTORY: " + target.string()}));
    }
    // With all three fields present the handler gets as far as the restore itself, which fails on
    // the missing archive. "never_made" is a valid name, so the name check lets it pass.
    fields["zip_backup_name"] = "missing.zip";
    fields["new_database_name"] = "never_made";
    test::LogCapture log;
    EXPECT_EQ(failureOf([&] { BackupManager::handleRestoreEvent(getField); }),
              "File [" + backups().string() + "/missing.zip] does not exist.");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"INFO RESTORE BACKUP RECEIVED.", "INFO DIRECTORY: " + target.string(),
                                        "INFO BACUP FILE: missing.zip", "INFO DATABASE NAME: never_made"}));
}

}  // namespace
}  // namespace veltaro
