/*
 * Checks how the configuration is put together from a file and from the settings table of a test
 * database. The fixture writes a file made of six required lines plus a test's changes, loads it
 * with ConfigReader::loadFile, then adds the table's rows with SettingsTable::load. Tests read the
 * result through ConfigReader, Settings or ServerRole. These hold static state, so it is cleared
 * around each test, and the role has to be settled after loading.
 */
#include "base/ConfigReader.h"
#include "base/ServerRole.h"
#include "base/Settings.h"
#include "base/VeltaroError.h"
#include "db/SettingsTable.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace veltaro {
namespace {

class ConfigReaderTest : public ::testing::Test {
  protected:
    // One database serves the whole suite; SetUp therefore empties its settings table, or rows of
    // one test would override the file of the next.
    static void SetUpTestSuite() { database = std::make_unique<test::TestDatabase>("config"); }
    static void TearDownTestSuite() { database.reset(); }
    void SetUp() override {
        ConfigReader::clear();
        database->sql().execute("DELETE FROM settings");
    }
    void TearDown() override { ConfigReader::clear(); }

    // The six keys of the test database, each line replaceable or removable by key.
    static std::string config(const std::map<std::string, std::optional<std::string>>& changes = {}) {
        const test::DatabaseServer& server = database->server();
        // The map is keyed by setting, so a change replaces the line of its key, std::nullopt
        // removes it, and a new key adds a line.
        std::map<std::string, std::optional<std::string>> lines = {
            {"db.host", "db.host=" + server.host},
            {"db.user", "db.user=" + server.user},
            {"db.password", "db.password=" + server.password},
            {"db.name", "db.name=" + database->name()},
            {"qvserver.host", "qvserver.host=localhost"},
            {"qvserver.port", "qvserver.port=4444"}};
        for (const auto& [key, line] : changes)
            lines[key] = line;
        std::string text;
        // Lines come out sorted by key, which puts db.name ahead of db.user. The order in which
        // missing keys are reported therefore cannot come from the order of the file.
        for (const auto& [key, line] : lines) {
            if (line)
                text += *line + "\n";
        }
        return text;
    }
    // The file is read first and the table second, so that a row can override the file's value. A
    // failure in loadFile leaves the table unread.
    void load(const std::string& text) {
        test::writeFile(dir.path() / "veltaro.conf", text);
        ConfigReader::loadFile((dir.path() / "veltaro.conf").string());
        SettingsTable::load();
    }
    // Gives "" when loading succeeds, so a failure that did not happen shows up as a mismatch with
    // the expected message.
    std::string failureOf(const std::string& text) {
        try {
            load(text);
        } catch (const VeltaroError& e) {
            return e.what();
        }
        return "";
    }

    static std::unique_ptr<test::TestDatabase> database;
    // Belongs to the fixture object, which GoogleTest makes anew for each test, so no test sees
    // the file of another.
    test::TempDir dir{"config"};
};
std::unique_ptr<test::TestDatabase> ConfigReaderTest::database;

TEST_F(ConfigReaderTest, RequiredKeysAreCheckedInOrder) {
    struct Case {
        std::map<std::string, std::optional<std::string>> changes;
        std::string message;
    };
    // With both db.user and db.name missing, db.user is named, as it is checked first. A key with
    // a separator but no value counts as missing, whether written "db.host=", "db.user = " or
    // "qvserver.host:", and so does one that stands in a comment.
    const Case cases[] = {
        {{{"db.host", std::nullopt}}, "db.host should be specified in the configuration file"},
        {{{"db.host", "db.host="}}, "db.host should be specified in the configuration file"},
        {{{"db.user", std::nullopt}, {"db.name", std::nullopt}},
         "db.user should be specified in the configuration file"},
        {{{"db.user", "db.user = "}}, "db.user should be specified in the configuration file"},
        {{{"db.password", std::nullopt}}, "db.password should be specified in the configuration file"},
        {{{"db.name", std::nullopt}, {"qvserver.port", std::nullopt}},
         "db.name should be specified in the configuration file"},
        {{{"qvserver.host", "qvserver.host:"}},
         "qvserver.host should be specified in the configuration file"},
        {{{"qvserver.port", std::nullopt}}, "qvserver.port should be specified in the configuration file"},
        {{{"qvserver.port", "# qvserver.port=1"}},
         "qvserver.port should be specified in the configuration file"},
    };
    for (const Case& c : cases) {
        // Keys read before a failure stay in ConfigReader, so without this a value from the case
        // before could stand in for the missing one.
        ConfigReader::clear();
        EXPECT_EQ(failureOf(config(c.changes)), c.message);
    }
}

TEST_F(ConfigReaderTest, KeysCheckedBeforeAFailureStay) {
    EXPECT_EQ(failureOf(config({{"db.name", std::nullopt}})),
              "db.name should be specified in the configuration file");
    // db.user is checked ahead of the missing db.name and is already stored; qvserver.host comes
    // after it and was never reached.
    EXPECT_EQ(ConfigReader::get("db.user"), database->server().user);
    EXPECT_THROW(ConfigReader::get("qvserver.host"), VeltaroError);
}

TEST_F(ConfigReaderTest, EmptyPasswordIsAccepted) {
    // The test server's user may need a password; only the file check is under test here.
    test::writeFile(dir.path() / "veltaro.conf", config({{"db.password", "db.password="}}));
    // Calls loadFile directly, so the settings table is not read with the emptied password. Of the
    // required keys tried in this file, the password is the one that may be empty.
    ConfigReader::loadFile((dir.path() / "veltaro.conf").string());
    EXPECT_EQ(ConfigReader::get("db.password"), "");
}

TEST_F(ConfigReaderTest, MissingFileFails) {
    // An absent file is a failure of its own and is not treated as an empty configuration.
    EXPECT_THROW(ConfigReader::loadFile((dir.path() / "absent.conf").string()), VeltaroError);
}

TEST_F(ConfigReaderTest, ValuesAreTakenAsTheFileFormatGivesThem) {
    load(
        config({{"qvserver.host", "qvserver.host = h\\u00e9st  "}, {"qvserver.port", "qvserver.port 4444"}}));
    EXPECT_EQ(ConfigReader::get("qvserver.host"), "h\xC3\xA9st  ");
    EXPECT_EQ(ConfigReader::get("qvserver.port"), "4444");
}

TEST_F(ConfigReaderTest, SettingsRowsOverrideTheFileAndNullIsAbsent) {
    // The rows must be in place before load, which reads the table once.
    database->sql().execute(
        "INSERT INTO settings (NAME, VALUE) VALUES ('qvserver.port', '5555'), ('directory.logs', "
        "'/var/log/x'), "
        "('directory.backups', NULL)");
    // Other file keys are not taken from the file.
    load(config() + "directory.search_index=/from/file\n");
    // The file says 4444 and the row 5555, and the row wins. db.name has no row and keeps the
    // file's value.
    EXPECT_EQ(ConfigReader::get("qvserver.port"), "5555");
    EXPECT_EQ(ConfigReader::get("directory.logs"), "/var/log/x");
    EXPECT_EQ(ConfigReader::get("db.name"), database->name());
    try {
        // A NULL row behaves as if it were not there, down to the message, which is the one for an
        // unknown key.
        ConfigReader::get("directory.backups");
        FAIL() << "a NULL value was returned";
    } catch (const VeltaroError& e) {
        EXPECT_STREQ(e.what(), "[directory.backups] : No such configuration variable.");
    }
    // The file did set this key, but without the replica role its value is not taken, and no row
    // supplies one.
    EXPECT_THROW(ConfigReader::get("directory.search_index"), VeltaroError);
}

TEST_F(ConfigReaderTest, GetOfAMissingKeyNamesIt) {
    try {
        ConfigReader::get("no.such.key");
        FAIL();
    } catch (const VeltaroError& e) {
        EXPECT_STREQ(e.what(), "[no.such.key] : No such configuration variable.");
    }
}

// Every optional number of milliseconds: from the file or the table (the table wins), else
// its default; a value that is not a whole number in range is a WARN and the default.
TEST_F(ConfigReaderTest, WaitsInMillisecondsComeFromTheFileOrTheTableElseTheirDefaults) {
    using std::chrono::milliseconds;
    // The default and the lowest value differ by key; the highest, 600000, is the same for the
    // three and stands in the expected message.
    struct Key {
        std::string key;
        long long fallback;
        long long min;
    };
    const Key keys[] = {
        {"queue.pause_ms", 500, 0}, {"qvserver.linger_ms", 100, 0}, {"db.request_timeout_ms", 3000, 1}};
    for (const Key& k : keys) {
        SCOPED_TRACE(k.key);
        // Removes the row that the round for the previous key inserted.
        database->sql().execute("DELETE FROM settings");
        load(config());
        EXPECT_EQ(Settings::milliseconds(k.key), milliseconds(k.fallback));

        load(config() + k.key + "=20\n");
        EXPECT_EQ(Settings::milliseconds(k.key), milliseconds(20));
        database->sql().execute("INSERT INTO settings (NAME, VALUE) VALUES (?, '250')", {k.key});
        load(config() + k.key + "=20\n");
        EXPECT_EQ(Settings::milliseconds(k.key), milliseconds(250));

        // No setting here allows a negative number, so -1 cannot be mistaken for a value that was
        // read.
        struct Case {
            std::optional<std::string> text;
            long long expected;  // -1: the default, with the WARN
        };
        // 600000 and 600001 stand on both sides of the upper limit, "0020" is plain decimal 20,
        // and the twenty nines do not fit into 64 bits. A sign, a blank or a unit spoils the
        // number. "0" is read as 0 where the minimum is 0, but for db.request_timeout_ms it gives
        // 3000 with the WARN.
        const Case cases[] = {{"1", 1},
                              {"1500", 1500},
                              {"600000", 600000},
                              {"0020", 20},
                              {std::nullopt, k.fallback},
                              {"600001", -1},
                              {"-1", -1},
                              {"+5", -1},
                              {"abc", -1},
                              {" 5", -1},
                              {"", -1},
                              {"5ms", -1},
                              {"99999999999999999999", -1},
                              {"0", k.min == 0 ? 0 : -1}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text.value_or("NULL"));
            // Puts the value straight into ConfigReader, which spares a load from file and table
            // for each text.
            ConfigReader::put(k.key, c.text);
            // Made anew for each case, so the count below covers one read.
            test::LogCapture log;
            EXPECT_EQ(Settings::milliseconds(k.key), milliseconds(c.expected < 0 ? k.fallback : c.expected));
            // NULL gives the default silently, whereas an empty text is a value that is wrong and
            // is reported as [].
            EXPECT_EQ(log.count("WARN", "The setting [" + k.key + "] holds [" + c.text.value_or("") +
                                            "], which is not a number of milliseconds from " +
                                            std::to_string(k.min) + " to 600000; " +
                                            std::to_string(k.fallback) + " is used."),
                      c.expected < 0 ? 1u : 0u);
        }
    }
}

}  // namespace

// The role and a replica's own folders: the file's role wins over a `settings` row, and on a
// replica the file's search index and log folders win over the rows the indexer reads.
TEST_F(ConfigReaderTest, AReplicaKeepsItsOwnRoleAndFoldersFromItsFile) {
    struct Case {
        std::string file;                // lines added to the file
        std::optional<std::string> row;  // the `settings` row of qvserver.role
        bool replica;
        std::string index;  // directory.search_index as read
    };
    // An empty role in the file leaves the decision to the row, and without either the server is
    // no replica. A replica whose file names no folder keeps the row's folder. In the last case
    // the file's indexer beats the row's replica, so the file's folder is ignored as well.
    const Case cases[] = {
        {"", std::nullopt, false, "/indexer/index"},
        {"qvserver.role=\n", std::nullopt, false, "/indexer/index"},
        {"qvserver.role=indexer\ndirectory.search_index=/own/index\n", std::nullopt, false, "/indexer/index"},
        {"", "replica", true, "/indexer/index"},
        {"qvserver.role=replica\ndirectory.search_index=/own/index\ndirectory.logs=/own/logs\n", "indexer",
         true, "/own/index"},
        {"qvserver.role=indexer\ndirectory.search_index=/own/index\n", "replica", false, "/indexer/index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " / row " + c.row.value_or("none"));
        database->sql().execute("DELETE FROM settings");
        database->sql().execute(
            "INSERT INTO settings (NAME, VALUE) VALUES ('directory.search_index', '/indexer/index'), "
            "('directory.logs', '/indexer/logs')");
        if (c.row) {
            database->sql().execute("INSERT INTO settings (NAME, VALUE) VALUES ('qvserver.role', ?)",
                                    {*c.row});
        }
        // Needed before each load, since the folders and role of the case before would otherwise
        // still be there.
        ConfigReader::clear();
        load(config() + c.file);
        // Must follow load: the role is decided from the loaded values, and on a replica the
        // folders read below depend on it.
        ServerRole::settle();
        EXPECT_EQ(ServerRole::replica(), c.replica);
        EXPECT_EQ(ConfigReader::get("directory.search_index"), c.index);
        // The case that ends with /own/index also sets its log folder in the file; in the others
        // the row's folder must remain.
        EXPECT_EQ(ConfigReader::get("directory.logs"),
                  c.index == "/own/index" ? "/own/logs" : "/indexer/logs");
    }
    // With the rows gone, the unknown role in the file is the one that settle has to refuse.
    database->sql().execute("DELETE FROM settings");
    load(config() + "qvserver.role=mirror\n");
    try {
        ServerRole::settle();
        ADD_FAILURE() << "an unknown role was taken";
    } catch (const VeltaroError& e) {
        EXPECT_STREQ(e.what(), "The setting [qvserver.role] holds [mirror]; it must be indexer or replica.");
    }
    // The settled role is static state of its own, and TearDown clears ConfigReader alone, so it
    // is reset here for the tests that follow.
    ServerRole::resetForTests();
}

}  // namespace veltaro
