#include "base/ConfigReader.h"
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
        for (const auto& [key, line] : lines) {
            if (line)
                text += *line + "\n";
        }
        return text;
    }
    void load(const std::string& text) {
        test::writeFile(dir.path() / "veltaro.conf", text);
        ConfigReader::loadFile((dir.path() / "veltaro.conf").string());
        SettingsTable::load();
    }
    std::string failureOf(const std::string& text) {
        try {
            load(text);
        } catch (const VeltaroError& e) {
            return e.what();
        }
        return "";
    }

    static std::unique_ptr<test::TestDatabase> database;
    test::TempDir dir{"config"};
};
std::unique_ptr<test::TestDatabase> ConfigReaderTest::database;

TEST_F(ConfigReaderTest, RequiredKeysAreCheckedInOrder) {
    struct Case {
        std::map<std::string, std::optional<std::string>> changes;
        std::string message;
    };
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
        ConfigReader::clear();
        EXPECT_EQ(failureOf(config(c.changes)), c.message);
    }
}

TEST_F(ConfigReaderTest, KeysCheckedBeforeAFailureStay) {
    EXPECT_EQ(failureOf(config({{"db.name", std::nullopt}})),
              "db.name should be specified in the configuration file");
    EXPECT_EQ(ConfigReader::get("db.user"), database->server().user);
    EXPECT_THROW(ConfigReader::get("qvserver.host"), VeltaroError);
}

TEST_F(ConfigReaderTest, EmptyPasswordIsAccepted) {
    // The test server's user may need a password; only the file check is under test here.
    test::writeFile(dir.path() / "veltaro.conf", config({{"db.password", "db.password="}}));
    ConfigReader::loadFile((dir.path() / "veltaro.conf").string());
    EXPECT_EQ(ConfigReader::get("db.password"), "");
}

TEST_F(ConfigReaderTest, MissingFileFails) {
    EXPECT_THROW(ConfigReader::loadFile((dir.path() / "absent.conf").string()), VeltaroError);
}

TEST_F(ConfigReaderTest, ValuesAreTakenAsTheFileFormatGivesThem) {
    load(
        config({{"qvserver.host", "qvserver.host = h\\u00e9st  "}, {"qvserver.port", "qvserver.port 4444"}}));
    EXPECT_EQ(ConfigReader::get("qvserver.host"), "h\xC3\xA9st  ");
    EXPECT_EQ(ConfigReader::get("qvserver.port"), "4444");
}

TEST_F(ConfigReaderTest, SettingsRowsOverrideTheFileAndNullIsAbsent) {
    database->sql().execute(
        "INSERT INTO settings (NAME, VALUE) VALUES ('qvserver.port', '5555'), ('directory.logs', "
        "'/var/log/x'), "
        "('directory.backups', NULL)");
    // Other file keys are not taken from the file.
    load(config() + "directory.search_index=/from/file\n");
    EXPECT_EQ(ConfigReader::get("qvserver.port"), "5555");
    EXPECT_EQ(ConfigReader::get("directory.logs"), "/var/log/x");
    EXPECT_EQ(ConfigReader::get("db.name"), database->name());
    try {
        ConfigReader::get("directory.backups");
        FAIL() << "a NULL value was returned";
    } catch (const VeltaroError& e) {
        EXPECT_STREQ(e.what(), "[directory.backups] : No such configuration variable.");
    }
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

TEST_F(ConfigReaderTest, WaitsInMillisecondsComeFromTheFileOrTheTableElseTheirDefaults) {
    using std::chrono::milliseconds;
    load(config());
    EXPECT_EQ(ConfigReader::milliseconds("queue.pause_ms", milliseconds(500)), milliseconds(500));
    EXPECT_EQ(ConfigReader::milliseconds("qvserver.linger_ms", milliseconds(100)), milliseconds(100));

    // Both keys may be in the file; a row of the table wins over the file.
    database->sql().execute("INSERT INTO settings (NAME, VALUE) VALUES ('qvserver.linger_ms', '0')");
    load(config() + "queue.pause_ms=20\nqvserver.linger_ms=250\n");
    EXPECT_EQ(ConfigReader::milliseconds("queue.pause_ms", milliseconds(500)), milliseconds(20));
    EXPECT_EQ(ConfigReader::milliseconds("qvserver.linger_ms", milliseconds(100)), milliseconds(0));

    struct Case {
        std::optional<std::string> text;
        long long expected;
        bool warned;
    };
    const Case cases[] = {
        {"0", 0, false},       {"1500", 1500, false}, {"600000", 600000, false}, {std::nullopt, 500, false},
        {"600001", 500, true}, {"-1", 500, true},     {"abc", 500, true},        {" 5", 500, true},
        {"", 500, true},       {"5ms", 500, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("NULL"));
        ConfigReader::put("queue.pause_ms", c.text);
        test::LogCapture log;
        EXPECT_EQ(ConfigReader::milliseconds("queue.pause_ms", milliseconds(500)), milliseconds(c.expected));
        EXPECT_EQ(
            log.count("WARN", "The setting [queue.pause_ms] holds [" + c.text.value_or("") +
                                  "], which is not a number of milliseconds from 0 to 600000; 500 is used."),
            c.warned ? 1u : 0u);
    }
}

}  // namespace
}  // namespace veltaro
