// Hostile input against the real binary: SQL-looking text in the id fields of every event
// type and in every search parameter, archive entries and archive names that point outside
// their directory, and request lines with bad escapes and control bytes. Whatever arrives
// must be refused or treated as data: no statement of it runs, no file lands outside its
// directory, and the server keeps answering.
#include "backup/ZipArchive.h"
#include "db/SqlQuery.h"
#include "index/IndexBuilder.h"
#include "protocol/UrlEncoder.h"
#include "support/EventQueue.h"
#include "support/HostileSql.h"
#include "support/LogText.h"
#include "support/ProfileIndex.h"
#include "support/ScopedEnvironment.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using test::countOf;
using test::kSqlSyntaxError;
using test::ServerProcess;

using test::kOk;
const std::string kMainTaskWarning =
    "WARN  root - An error took place while processing a request in MainTask:";
const std::string kEventWarning = "WARN  root - An error occurred while processing the following event:";
class HostileInputTest : public test::ServerSuite<HostileInputTest> {
  protected:
    static void SetUpTestSuite() {
        root = std::make_unique<test::TempDir>("veltaro-hostile");
        // The restore's scratch directories go below the test's own directory.
        fs::create_directories(scratchParent());
        environment = std::make_unique<test::ScopedEnvironment>();
        environment->set("TMPDIR", scratchParent().string());

        startServer({.database = "e2e_hostile",
                     .profiles = {3},
                     .rows = [](SqlQuery& sql) { test::loadHostileFixture(sql); },
                     .guidPrefix = "hostile-",
                     .queued = {{"REBUILD_ALL_INDEXES", ""}},
                     .openIndex = true});
    }
    static void TearDownTestSuite() {
        if (server) {
            server->stopIfRunning();
        }
        if (database) {
            for (const std::string& name : restoredDatabases) {
                database->sql().execute("DROP DATABASE IF EXISTS " + SqlQuery::identifier(name));
            }
        }
        stopServer();
        environment.reset();
        root.reset();
    }

    static fs::path scratchParent() { return *root / "tmp"; }

    static std::map<std::string, std::string> snapshot(const std::string& databaseName) {
        return test::tableChecksums(*database, databaseName);
    }
    static std::map<std::string, std::string> indexed() { return test::profileDocuments(); }

    static fs::path newDirectory(const std::string& name) {
        const fs::path path = *root / name;
        fs::create_directories(path);
        return path;
    }

    static std::string restore(const std::string& archiveName, const std::string& databaseName,
                               const fs::path& target) {
        restoredDatabases.push_back(databaseName);
        return "new_files_dir_location=" + target.string() + "\nzip_backup_name=" + archiveName +
               "\nnew_database_name=" + databaseName;
    }

    static bool databaseExists(const std::string& name) {
        return database->sql()
                   .executeQuery("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=?",
                                 {name})
                   .rowCount() > 0;
    }

    static std::unique_ptr<test::TempDir> root;
    static std::unique_ptr<test::ScopedEnvironment> environment;
    static std::vector<std::string> restoredDatabases;
};
std::unique_ptr<test::TempDir> HostileInputTest::root;
std::unique_ptr<test::ScopedEnvironment> HostileInputTest::environment;
std::vector<std::string> HostileInputTest::restoredDatabases;

TEST_F(HostileInputTest, SqlInEveryIdFieldOfEveryEventIsNeverExecuted) {
    test::expectIdFieldsNeverExecuted(*database, *events, *server);
}

TEST_F(HostileInputTest, SqlInEverySearchParameterIsTreatedAsData) {
    test::expectSearchParametersAreData(*database, *server);
}

TEST_F(HostileInputTest, ArchiveEntriesPointingOutsideAreRefused) {
    const std::string tag = std::to_string(getpid());
    const fs::path escapedOuter = scratchParent() / ("escaped-outer-" + tag);
    const fs::path escapedAbsolute = *root / ("escaped-absolute-" + tag);
    const fs::path target = newDirectory("target-entries");
    const fs::path escapedInner = *root / ("escaped-inner-" + tag);
    const fs::path payload = *root / "payload.txt";
    test::writeFile(payload, "payload\n");

    // Outer archives whose entries climb out of the scratch directory or are absolute (one
    // leading separator is dropped, the second one makes the name absolute).
    {
        ZipArchive archive = ZipArchive::create((server->backupsDir() / "climb.zip").string());
        archive.addDirectory("/sql/");
        archive.addFile("/sql/../../escaped-outer-" + tag, payload.string());
        archive.close();
    }
    {
        ZipArchive archive = ZipArchive::create((server->backupsDir() / "absolute.zip").string());
        archive.addFile("/" + escapedAbsolute.string(), payload.string());
        archive.close();
    }
    // A well-formed outer archive whose inner archive climbs out of the new files directory.
    const fs::path inner = *root / "allfiles.zip";
    {
        ZipArchive archive = ZipArchive::create(inner.string());
        archive.addDirectory("attachments/");
        archive.addFile("attachments/../../escaped-inner-" + tag, payload.string());
        archive.close();
    }
    {
        ZipArchive archive = ZipArchive::create((server->backupsDir() / "inner.zip").string());
        archive.addDirectory("/sql/");
        archive.addDirectory("/files/");
        archive.addFile("/files/allfiles.zip", inner.string());
        archive.close();
    }

    const std::size_t from = server->logText().size();
    events->add("RESTORE_BACKUP_FILE", restore("climb.zip", database->name() + "_climb", target));
    events->add("RESTORE_BACKUP_FILE", restore("absolute.zip", database->name() + "_absolute", target));
    events->add("RESTORE_BACKUP_FILE", restore("inner.zip", database->name() + "_inner", target));
    ASSERT_TRUE(events->drain(*server));
    const std::string log = logFrom(from);
    EXPECT_EQ(countOf(log, kEventWarning), 3u) << log;
    EXPECT_EQ(countOf(log, "would lie outside"), 3u) << log;
    for (const fs::path& escaped : {escapedOuter, escapedAbsolute, escapedInner}) {
        EXPECT_FALSE(fs::exists(escaped)) << escaped;
    }
    for (const char* suffix : {"_climb", "_absolute", "_inner"}) {
        EXPECT_FALSE(databaseExists(database->name() + suffix)) << suffix;
    }
}

TEST_F(HostileInputTest, RestoreOfAnArchiveOutsideTheBackupsDirectoryIsRefused) {
    // A real backup, copied next to the backups directory.
    std::set<fs::path> before(fs::directory_iterator(server->backupsDir()), fs::directory_iterator());
    events->add("BACKUP_ALL", "");
    ASSERT_TRUE(events->drain(*server));
    fs::path archive;
    for (const auto& entry : fs::directory_iterator(server->backupsDir())) {
        if (before.count(entry.path()) == 0) {
            archive = entry.path();
        }
    }
    ASSERT_FALSE(archive.empty()) << server->logText();
    const fs::path outside = server->root() / "outside.zip";
    fs::copy_file(archive, outside);

    const std::size_t from = server->logText().size();
    const std::vector<std::string> names = {"../outside.zip", "/../outside.zip", "//" + outside.string(),
                                            "sql/../../outside.zip"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        events->add("RESTORE_BACKUP_FILE", restore(names[i], database->name() + "_out" + std::to_string(i),
                                                   newDirectory("target-out" + std::to_string(i))));
    }
    ASSERT_TRUE(events->drain(*server));
    std::string log = logFrom(from);
    EXPECT_EQ(countOf(log, kEventWarning), names.size()) << log;
    EXPECT_EQ(countOf(log, "lies outside the backups directory"), names.size()) << log;
    EXPECT_EQ(countOf(log, "Using scratch directory"), 0u) << log;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_FALSE(databaseExists(database->name() + "_out" + std::to_string(i))) << names[i];
        EXPECT_TRUE(fs::is_empty(*root / ("target-out" + std::to_string(i)))) << names[i];
    }

    // The same archive inside the backups directory restores, also into a directory whose
    // name is SQL-looking text: the settings of the copy hold it exactly, as data.
    const fs::path hostileTarget = newDirectory("dir'; DROP TABLE profiles; -- x");
    const std::string copy = database->name() + "_copy";
    events->add("RESTORE_BACKUP_FILE", restore(archive.filename().string(), copy, hostileTarget));
    ASSERT_TRUE(events->drain(*server));
    log = logFrom(from);
    EXPECT_EQ(countOf(log, kEventWarning), names.size()) << log;
    EXPECT_EQ(countOf(log, kSqlSyntaxError), 0u) << log;
    ASSERT_TRUE(databaseExists(copy));
    ResultSet settings = database->sql().executeQuery("SELECT VALUE FROM " + SqlQuery::identifier(copy) +
                                                      ".settings WHERE NAME='directory.logs'");
    ASSERT_TRUE(settings.next());
    EXPECT_EQ(settings.getText("VALUE"), hostileTarget.string() + "/log");
    EXPECT_EQ(snapshot(copy).count("profiles"), 1u);
    EXPECT_EQ(snapshot(database->name()).count("profiles"), 1u);
}

// Line breaks and an escape character in a queue row's values (a MESSAGE escape, or raw in
// EVENT_TYPE) are written escaped: each log call stays one line, and no forged line appears.
TEST_F(HostileInputTest, ControlCharactersInEventValuesStayInsideTheirLogLine) {
    const std::string forged = "1999-01-01 00:00:00,000 [1] FATAL root - forged";
    const std::string shown = "\\n" + forged;  // how a line feed before it is logged
    const std::size_t from = server->logText().size();
    // In MESSAGE, \n is a line feed and \u001b an escape character. The first restore gets
    // as far as looking for its archive; the second is refused for its database name.
    events->add("RESTORE_BACKUP_FILE", "new_files_dir_location=" + newDirectory("target-lines").string() +
                                           "\nzip_backup_name=a\\n" + forged +
                                           "\\u001b[31m.zip\nnew_database_name=lines_copy");
    events->add("RESTORE_BACKUP_FILE", "new_files_dir_location=/d\\r\\n" + forged +
                                           "\nzip_backup_name=b.zip\nnew_database_name=x\\n" + forged);
    events->add("NO_SUCH_TYPE\n" + forged, "");
    ASSERT_TRUE(events->drain(*server));
    // A search text decoded from %0A and %1B, in a search that fails (no lub) and so logs it.
    EXPECT_EQ(server->request("GET /search?qll=" + UrlEncoder::encode("networks\nforged line\x1b") +
                              "&srt=0&dsp=10&typ=0&pg=1&ds=3&liu=7&tf=0 HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/xml\r\n\r\nEMPTY");
    ASSERT_TRUE(server->waitForLog("The search parameter [lub] is missing."));
    const std::string log = logFrom(from);
    EXPECT_EQ(log.find_first_of("\r\x1b"), std::string::npos) << log;

    std::vector<std::string> lines;
    for (std::size_t start = 0; start < log.size();) {
        std::size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end;
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    // After each record's first line only the event warning's own lines may follow.
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_NE(line.rfind(forged, 0), 0u);
        const bool record = line.size() > 24 && line[4] == '-' && line[13] == ':' && line[19] == ',';
        EXPECT_TRUE(record || line.rfind("\t[", 0) == 0 ||
                    line.rfind("\tThis event will be ignored", 0) == 0 ||
                    line.rfind("veltaro::VeltaroError: ", 0) == 0);
    }
    auto logged = [&](const std::string& tail) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= tail.size() &&
                   line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        });
    };
    const std::vector<std::string> expected = {
        "INFO  root - BACUP FILE: a" + shown + "\\x1b[31m.zip",
        "veltaro::VeltaroError: File [" + server->backupsDir().string() + "/a" + shown +
            "\\x1b[31m.zip] does not exist.",
        "INFO  root - DIRECTORY: /d\\r" + shown,
        "INFO  root - DATABASE NAME: x" + shown,
        "INFO  root - Event [NO_SUCH_TYPE" + shown + "] received and being processed...",
        "WARN  root - Unknown event type [NO_SUCH_TYPE" + shown + "].",
        "\t[EventType: RESTORE_BACKUP_FILE]",
        "WARN  root - An error occurred while processing the search query [networks\\nforged line\\x1b].",
    };
    for (const std::string& line : expected) {
        EXPECT_TRUE(logged(line)) << line << "\n" << log;
    }
    EXPECT_FALSE(databaseExists("lines_copy"));
}

struct RawRequest {
    const char* name;
    std::string bytes;
    bool answered;        // kOk expected, else no bytes at all
    std::string logPart;  // expected in the WARN lines when not answered
};

TEST_F(HostileInputTest, RequestLinesWithBadEscapesAndControlBytes) {
    using namespace std::string_literals;
    const std::vector<RawRequest> cases = {
        {"bad hex escape", "GET /search?qll=%zz&pg=1 HTTP/1.0\r\n\r\n", false, "Illegal hex characters"},
        {"trailing percent", "GET /status?x=% HTTP/1.0\r\n\r\n", false, "Incomplete trailing escape"},
        {"escape of a cut UTF-8 sequence", "GET /status?x=%E2%82 HTTP/1.0\r\n\r\n", false, "not valid UTF-8"},
        {"escaped surrogate", "GET /status?x=%ED%A0%80 HTTP/1.0\r\n\r\n", false, "not valid UTF-8"},
        {"query piece of only =", "GET /status?a=1&=== HTTP/1.0\r\n\r\n", false, "has no name"},
        {"NUL in the path", "GET /sta\0tus HTTP/1.0\r\n\r\n"s, false, "Unknown command [/sta"},
        {"control byte after the path", "GET /status\x01 HTTP/1.0\r\n\r\n", false,
         "Unknown command [/status"},
        {"escape sequence before the method", "\x1b[2JGET /status HTTP/1.0\r\n\r\n", true, ""},
        {"vertical tab and form feed as separators", "GET\x0b/status\x0cHTTP/1.0\r\n\r\n", true, ""},
        {"raw invalid UTF-8 in the query", "GET /status?x=\xff\xfe\xc0\xaf HTTP/1.0\r\n\r\n", true, ""},
        {"DEL and escaped control bytes in a value", "GET /status?x=\x7f%00%01%1b HTTP/1.0\r\n\r\n", true,
         ""},
        {"lone CR line ends", "GET /status HTTP/1.0\r\r", true, ""},
        {"request line over 64 KiB", "GET /status?x=" + std::string(64 * 1024, 'a') + " HTTP/1.0\r\n\r\n",
         false, "longer than 65536 bytes"},
        {"header line of 256 KiB", "GET /status HTTP/1.0\r\nX: " + std::string(256 * 1024, 'h') + "\r\n\r\n",
         true, ""},
    };
    for (const RawRequest& request : cases) {
        SCOPED_TRACE(request.name);
        const std::size_t from = server->logText().size();
        test::TcpClient client(server->port());
        client.send(request.bytes);
        const std::string answer = client.receiveAll();
        EXPECT_TRUE(client.closedByServer());
        if (request.answered) {
            EXPECT_EQ(answer, kOk);
        } else {
            EXPECT_EQ(answer, "");
            server->waitForLog(request.logPart, std::chrono::seconds(5));
            const std::string log = logFrom(from);
            EXPECT_NE(log.find(request.logPart), std::string::npos) << log;
            EXPECT_NE(log.find("WARN  root - "), std::string::npos) << log;
        }
    }
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
    EXPECT_EQ(countOf(server->logText(), "ERROR root"), 0u);
}

// A lesson body on which the HTML parser would allocate without end (found by fuzzing): the
// event fails with its warning instead of taking the server down, and the next event works.
TEST_F(HostileInputTest, LessonBodyThatExhaustsTheHtmlParserFailsOnlyItsEvent) {
    const std::size_t from = server->logText().size();
    database->sql().execute("UPDATE infobase_3 SET LESSON_BODY='<tbody><div><dt>t</table>b' WHERE ID=101");
    events->add("LESSON_UPDATE", "profile_id=3\nitem_id=101");
    database->sql().execute("UPDATE infobase_3 SET LABEL='Renamed after' WHERE ID=100");
    events->add("LESSON_UPDATE", "profile_id=3\nitem_id=100");
    ASSERT_TRUE(events->drain(*server));
    const std::string log = logFrom(from);
    EXPECT_EQ(countOf(log, kEventWarning), 1u) << log;
    EXPECT_EQ(countOf(log, "The HTML text could not be parsed"), 1u) << log;
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\n"), kOk);
    EXPECT_EQ(indexed()["1/100/"], ".1.100|12|Renamed after");
    // The failed update changed nothing: lesson 101 keeps its last committed document.
    EXPECT_EQ(indexed().count("1/101/"), 1u);

    database->sql().execute("UPDATE infobase_3 SET LESSON_BODY='<p>networks advanced</p>' WHERE ID=101");
    database->sql().execute("UPDATE infobase_3 SET LABEL='Networks' WHERE ID=100");
}

// Markup nested deeper than the HTML parser's stack allows (its parser recurses once per
// level): the event fails with its warning, the next event works and the server answers.
TEST_F(HostileInputTest, LessonBodiesNestedTooDeeplyFailOnlyTheirEvent) {
    auto repeated = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) {
            out += piece;
        }
        return out + "deep";
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"75,000 nested inline elements", repeated("<b>", 75000)},
        {"100,000 nested blocks", repeated("<div>", 100000)},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        const std::size_t from = server->logText().size();
        database->sql().execute("UPDATE infobase_3 SET LESSON_BODY=? WHERE ID=101", {body});
        events->add("LESSON_UPDATE", "profile_id=3\nitem_id=101");
        database->sql().execute("UPDATE infobase_3 SET LABEL=? WHERE ID=100", {"After " + name});
        events->add("LESSON_UPDATE", "profile_id=3\nitem_id=100");
        ASSERT_TRUE(events->drain(*server));
        const std::string log = logFrom(from);
        EXPECT_EQ(countOf(log, kEventWarning), 1u) << log.substr(0, 3000);
        EXPECT_EQ(countOf(log, "The HTML text could not be parsed: its elements are nested too deeply."), 1u)
            << log.substr(0, 3000);
        EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
        EXPECT_EQ(indexed()["1/100/"], ".1.100|12|After " + name);
        // The failed update changed nothing: lesson 101 keeps its last committed document.
        EXPECT_EQ(indexed().count("1/101/"), 1u);
    }

    database->sql().execute("UPDATE infobase_3 SET LESSON_BODY='<p>networks advanced</p>' WHERE ID=101");
    database->sql().execute("UPDATE infobase_3 SET LABEL='Networks' WHERE ID=100");
    events->add("LESSON_UPDATE", "profile_id=3\nitem_id=101");
    events->add("LESSON_UPDATE", "profile_id=3\nitem_id=100");
    ASSERT_TRUE(events->drain(*server));
    EXPECT_EQ(indexed().count("1/101/"), 1u);
}

// A NUL byte in a lesson body hides nothing after it.
TEST_F(HostileInputTest, LessonBodyWithANulByteIsIndexedWhole) {
    using namespace std::string_literals;
    database->sql().execute("UPDATE infobase_3 SET LESSON_BODY=? WHERE ID=101",
                            {"<p>networks advanced</p>\0<p>zebrafish</p>"s});
    events->add("LESSON_UPDATE", "profile_id=3\nitem_id=101");
    ASSERT_TRUE(events->drain(*server));
    const std::string answer = server->request(
        "GET /search?qll=zebrafish&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/xml\r\n\r\n"
                           "total:1\r\npage:1\r\n1#3#101#",
                           0),
              0u)
        << answer;

    database->sql().execute("UPDATE infobase_3 SET LESSON_BODY='<p>networks advanced</p>' WHERE ID=101");
    events->add("LESSON_UPDATE", "profile_id=3\nitem_id=101");
    ASSERT_TRUE(events->drain(*server));
}

// qvserver.port written with a sign: the server listens on the number, and each event's
// request for the next task reaches it, so one /index_request drains the whole queue.
TEST_F(HostileInputTest, PortWrittenWithASignKeepsTheEventChainGoing) {
    const std::string config = server->defaultConfig();
    const std::string plain = "qvserver.port=" + std::to_string(server->port()) + "\n";
    const std::size_t at = config.find(plain);
    ASSERT_NE(at, std::string::npos) << config;
    server->stop();
    const std::string key = "qvserver.port=";
    server->writeConfig(config.substr(0, at) + key + "+" + config.substr(at + key.size()));
    server->start();
    const std::size_t from = server->logText().size();
    const std::string first = events->add("LABEL_ADD", "");
    const std::string second = events->add("LABEL_RENAME", "");
    EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
    // The chain ends with the task that finds the queue empty.
    for (int i = 0; i < 600 && countOf(logFrom(from), "INFO  root - Completed.") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string log = logFrom(from);
    EXPECT_EQ(countOf(log, "Event [LABEL_RENAME] received and being processed..."), 1u) << log;
    EXPECT_EQ(countOf(log, "INFO  root - Completed."), 1u) << log;
    EXPECT_EQ(countOf(log, "Failed to post another index_request"), 0u) << log;
    EXPECT_EQ(countOf(log, "WARN  root"), 0u) << log;
    EXPECT_FALSE(events->contains(first));
    EXPECT_FALSE(events->contains(second));

    server->stop();
    server->writeConfig(config);
    server->start();
}

}  // namespace
}  // namespace veltaro
