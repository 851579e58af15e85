// The index and the log on small file systems of this file's own (tmpfs mounts: 16 MB for the
// index, 1 MB for the log), filled to many levels of free space, from none to more than the
// steps need. Whatever the level, the server goes on answering; an event whose index write the
// disk cannot take stays first in the queue, with the events behind it, until space returns,
// and then the queue drains by itself or at the next start; a full log folder costs only the
// lines it cannot take. After every level the stored documents equal the database.
#include "db/SqlQuery.h"
#include "support/EventQueue.h"
#include "support/LogText.h"
#include "support/ProfileIndex.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::countOf;
using test::ServerProcess;

using test::kOk;
const std::string& kPlain = test::kPlainHeader;
using test::kXmlHeader;
const std::string kSearch =
    "GET /search?qll=disks&srt=0&dsp=10&typ=1&lub=0&pg=1&ds=0&liu=7&tf=0 HTTP/1.0\r\n\r\n";
const std::string kKept =
    "WARN  root - The search index could not be written, so the following event stays in "
    "the queue and is tried again in 20 seconds:";

// Profile 4: lessons 100..1299 below root 1, a comment on each of the first 200.
constexpr int kFirstLesson = 100;
constexpr int kLessons = 1200;
constexpr int kFirstComment = 9000;
constexpr int kComments = 200;
// Each level's events change lessons of their own, from here on (ten each).
constexpr int kFirstChangedLesson = 300;

std::uintmax_t freeBytes(const fs::path& path) {
    struct statvfs facts {};
    if (::statvfs(path.c_str(), &facts) != 0) {
        return 0;
    }
    return static_cast<std::uintmax_t>(facts.f_bavail) * facts.f_frsize;
}

std::uintmax_t folderSize(const fs::path& folder) {
    std::uintmax_t size = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        size += entry.is_regular_file() ? entry.file_size() : 0;
    }
    return size;
}

// A file that takes the space of a disk down to `level` bytes free (in whole pages).
class Filler {
  public:
    explicit Filler(fs::path path) : path_(std::move(path)) {}
    ~Filler() { remove(); }
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

    void fillTo(std::uintmax_t level) {
        remove();
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::setvbuf(file, nullptr, _IONBF, 0);
        const std::string block(4096, 'x');
        while (freeBytes(path_.parent_path()) > level &&
               std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
        }
        std::fclose(file);
    }
    void remove() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

  private:
    fs::path path_;
};

// The documents of profile 4 in the one form both sides can give: "L<lesson>" with its title,
// "C<lesson>/<comment>" with its text.
using Documents = std::map<std::string, std::string>;

class NearlyFullDiskTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root = std::make_unique<test::TempDir>("veltaro-nearly-full");
        database = std::make_unique<test::TestDatabase>("e2e_nearly_full", std::vector<int>{4});
        loadFixture();
        events = std::make_unique<test::EventQueue>(*database, "full-");
        server = std::make_unique<ServerProcess>(*database);
        indexDisk = *root / "index-disk";
        fs::create_directory(indexDisk);
        for (const auto& [point, size] : {std::pair{indexDisk, "16m"}, std::pair{server->logsDir(), "1m"}}) {
            const std::string mount =
                "mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + point.string() + "' 2>&1";
            if (std::system(mount.c_str()) != 0) {
                unmountAll();
                mountRefused = true;
                return;
            }
            mounted.push_back(point);
        }
        indexDir = indexDisk / "search_index";
        fs::create_directory(indexDir);
        database->sql().execute("REPLACE INTO settings (NAME, VALUE) VALUES ('directory.search_index', ?)",
                                {indexDir.string()});
        // Events follow each other at once, and answers end at once: the levels take less time.
        database->sql().execute("REPLACE INTO settings (NAME, VALUE) VALUES ('queue.pause_ms', '0')");
        database->sql().execute("REPLACE INTO settings (NAME, VALUE) VALUES ('qvserver.linger_ms', '0')");
        events->add("REBUILD_PROFILE_INDEXES", "profile_id=4");
        server->start();
        ASSERT_TRUE(events->drain(*server, 300s)) << server->logText();
        test::openIndexAt(indexDir);
    }
    static void TearDownTestSuite() {
        if (server) {
            server->stopIfRunning();
        }
        unmountAll();
        server.reset();
        events.reset();
        database.reset();
        root.reset();
    }
    void SetUp() override {
        if (mountRefused) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here; nearly full disks are not tested";
        }
    }

    static void unmountAll() {
        for (const fs::path& point : mounted) {
            [[maybe_unused]] int status = std::system(("umount -l '" + point.string() + "'").c_str());
        }
        mounted.clear();
    }

    static void loadFixture() {
        SqlQuery& sql = database->sql();
        sql.execute("INSERT INTO profiles (ID, NAME, STATUS) VALUES (4, 'Disks', 'ACTIVE')");
        sql.execute("INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T')");
        sql.execute("INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 4, 1)");
        std::string rows;
        for (int id = kFirstLesson; id < kFirstLesson + kLessons; ++id) {
            rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(id) + ",1,0,'Lesson " +
                    std::to_string(id) + "','<p>A lesson about <b>disks</b>, number " + std::to_string(id) +
                    ".</p>','1001','1001','2024-01-01 10:00:00','2024-01-02 10:00:00')";
        }
        sql.execute(
            "INSERT INTO infobase_4 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
            "CREATED_ON, LAST_UPDATE_ON) VALUES " +
            rows);
        rows.clear();
        for (int c = 0; c < kComments; ++c) {
            rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(kFirstComment + c) + "," +
                    std::to_string(kFirstLesson + c) + ",'1002','a comment on disks','2024-02-01 10:00:00'," +
                    "'2024-02-01 10:00:00')";
        }
        sql.execute(
            "INSERT INTO comments_4 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, "
            "MODIFIED_DATE_TIME) VALUES " +
            rows);
    }

    static Documents databaseDocuments() {
        Documents documents;
        ResultSet lessons = database->sql().executeQuery("SELECT ID, LABEL FROM infobase_4");
        while (lessons.next()) {
            documents["L" + lessons.getText("ID")] = lessons.getText("LABEL");
        }
        ResultSet comments =
            database->sql().executeQuery("SELECT ID, LESSON_ID, POSTED_COMMENT FROM comments_4");
        while (comments.next()) {
            documents["C" + comments.getText("LESSON_ID") + "/" + comments.getText("ID")] =
                comments.getText("POSTED_COMMENT");
        }
        return documents;
    }

    static Documents storedDocuments() {
        Documents documents;
        for (const auto& [key, stored] : test::storedDocuments("4")) {
            documents[key] = key[0] == 'L' ? stored.label : stored.contents;
        }
        return documents;
    }

    // The rows still queued, oldest first.
    static std::vector<std::string> queuedRows() {
        std::vector<std::string> guids;
        ResultSet rows =
            database->sql().executeQuery("SELECT GUID FROM process_events_queue ORDER BY ENTRY_DATE_TIME");
        while (rows.next()) {
            guids.push_back(rows.getText("GUID"));
        }
        return guids;
    }

    static std::string body(const std::string& path) {
        const std::string answer = server->request("GET " + path + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(answer.rfind(kPlain, 0), 0u) << answer;
        return answer.rfind(kPlain, 0) == 0 ? answer.substr(kPlain.size()) : "";
    }
    static std::string healthLine(const std::string& name) {
        std::istringstream in(body("/health"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(name + ":", 0) == 0) {
                return line.substr(name.size() + 1);
            }
        }
        return "(no line " + name + ")";
    }
    static std::optional<double> metric(const std::string& series) {
        std::istringstream in(body("/metrics"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(series + " ", 0) == 0) {
                return std::stod(line.substr(series.size() + 1));
            }
        }
        return std::nullopt;
    }

    // The total of the search for "disks" among lessons, which every lesson holds.
    static std::string searchTotal() {
        const std::string answer = server->request(kSearch);
        if (answer.rfind(kXmlHeader + "total:", 0) != 0) {
            return "(no answer: " + answer.substr(0, 200) + ")";
        }
        const std::size_t start = kXmlHeader.size() + 6;
        return answer.substr(start, answer.find("\r\n", start) - start);
    }

    static bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }

    static std::string logFrom(std::size_t from) { return test::textFrom(server->logText(), from); }

    static std::unique_ptr<test::TempDir> root;
    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<test::EventQueue> events;
    static std::unique_ptr<ServerProcess> server;
    static fs::path indexDisk;
    static fs::path indexDir;
    static std::vector<fs::path> mounted;
    static bool mountRefused;
};
std::unique_ptr<test::TempDir> NearlyFullDiskTest::root;
std::unique_ptr<test::TestDatabase> NearlyFullDiskTest::database;
std::unique_ptr<test::EventQueue> NearlyFullDiskTest::events;
std::unique_ptr<ServerProcess> NearlyFullDiskTest::server;
fs::path NearlyFullDiskTest::indexDisk;
fs::path NearlyFullDiskTest::indexDir;
std::vector<fs::path> NearlyFullDiskTest::mounted;
bool NearlyFullDiskTest::mountRefused = false;

// How a level's kept events get going again once the space is back.
enum class Drain {
    ByItself,  // the retry 20 seconds after the failure; no request from outside
    Stop,      // `qvserver stop` during the wait (it must not wait for the retry), then a start
    Sigterm,   // the same with SIGTERM
};

// One event of a level and the document it changes.
struct Change {
    std::string type;
    std::string message;
    std::string key;
};

// At each level of free space, twelve events: lesson updates, a comment update, a lesson delete
// and a comment delete. Where the disk cannot take a step, that event and those behind it wait
// in order, the documents stay as last committed, /health and /metrics say the index cannot be
// written, and searches answer; once the space is back the queue drains and the index equals
// the database.
TEST_F(NearlyFullDiskTest, EveryLevelOfFreeSpaceKeepsTheEventsItCannotTakeUntilSpaceReturns) {
    // What the largest step needs: a merge of every segment writes about the whole index.
    const std::uintmax_t need = folderSize(indexDir);
    struct Level {
        std::string name;
        std::uintmax_t bytes;
        Drain drain;
    };
    std::vector<Level> levels = {
        {"0 bytes", 0, Drain::ByItself},
        {"4 KB", 4 << 10, Drain::Stop},
        {"8 KB", 8 << 10, Drain::Sigterm},
        {"16 KB", 16 << 10, Drain::Stop},
        {"32 KB", 32 << 10, Drain::Sigterm},
        {"48 KB", 48 << 10, Drain::ByItself},
        {"64 KB", 64 << 10, Drain::Stop},
        {"80 KB", 80 << 10, Drain::Sigterm},
        {"96 KB", 96 << 10, Drain::Stop},
        {"128 KB", 128 << 10, Drain::Sigterm},
        {"192 KB", 192 << 10, Drain::Stop},
        {"256 KB", 256 << 10, Drain::Sigterm},
        {"10 % of the index", need / 10, Drain::Stop},
        {"25 % of the index", need / 4, Drain::Sigterm},
        {"50 % of the index", need / 2, Drain::Stop},
        {"75 % of the index", need * 3 / 4, Drain::Sigterm},
        {"100 % of the index", need, Drain::ByItself},
        {"150 % of the index", need * 3 / 2, Drain::Stop},
    };
    // And every 4 KB from 0 to 300 KB.
    const std::size_t named = levels.size();
    for (std::uintmax_t kb = 0; kb <= 300; kb += 4) {
        levels.push_back(
            {std::to_string(kb) + " KB (sweep)", kb << 10, kb % 8 == 0 ? Drain::Stop : Drain::Sigterm});
    }
    Filler filler(indexDisk / "filler");
    std::ostringstream figures;
    figures << "index of " << need << " bytes\n";
    int round = 0;
    std::size_t sweepKept = 0;
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        ++round;
        const int base = kFirstChangedLesson + 10 * (round - 1);
        const std::string comment = std::to_string(kFirstComment + round);
        const std::string commentLesson = std::to_string(kFirstLesson + round);
        const std::string deadComment = std::to_string(kFirstComment + 100 + round);
        const std::string deadCommentLesson = std::to_string(kFirstLesson + 100 + round);
        const Documents before = storedDocuments();
        ASSERT_EQ(before, databaseDocuments());

        std::vector<Change> changes;
        SqlQuery& sql = database->sql();
        auto update = [&](int lesson) {
            const std::string id = std::to_string(lesson);
            sql.execute("UPDATE infobase_4 SET LABEL=? WHERE ID=" + id,
                        {"Lesson " + id + " at " + level.name});
            changes.push_back({"LESSON_UPDATE", "profile_id=4\nitem_id=" + id, "L" + id});
        };
        for (int k = 0; k < 5; ++k) {
            update(base + k);
        }
        sql.execute("UPDATE comments_4 SET POSTED_COMMENT=? WHERE ID=" + comment,
                    {"a comment at " + level.name});
        changes.push_back(
            {"COMMENT_UPDATE", "profile_id=4\ncomment_id=" + comment, "C" + commentLesson + "/" + comment});
        const std::string deadLesson = std::to_string(base + 5);
        sql.execute("DELETE FROM infobase_4 WHERE ID=" + deadLesson);
        changes.push_back({"LESSON_DELETE", "profile_id=4\nitem_id=" + deadLesson, "L" + deadLesson});
        sql.execute("DELETE FROM comments_4 WHERE ID=" + deadComment);
        changes.push_back({"COMMENT_DELETE",
                           "profile_id=4\nitem_id=" + deadCommentLesson + "\ncomment_id=" + deadComment,
                           "C" + deadCommentLesson + "/" + deadComment});
        for (int k = 6; k < 10; ++k) {
            update(base + k);
        }
        const Documents after = databaseDocuments();

        filler.fillTo(level.bytes);
        const std::uintmax_t freeAtStart = freeBytes(indexDisk);
        const std::size_t from = server->logText().size();
        std::vector<std::string> guids;
        for (const Change& change : changes) {
            guids.push_back(events->add(change.type, change.message));
        }
        EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
        const bool settled = waitFor(
            [&] {
                return countOf(logFrom(from), kKept) > 0 || events->size() == 0 ||
                       server->request("GET /status HTTP/1.0\r\n\r\n") != kOk;
            },
            60s);
        ASSERT_TRUE(settled) << logFrom(from);
        ASSERT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk)
            << server->serverErr() << logFrom(from);
        const std::vector<std::string> waiting = queuedRows();
        const std::size_t handled = guids.size() - waiting.size();
        std::string failedFile;

        if (!waiting.empty() && static_cast<std::size_t>(round) > named) {
            ++sweepKept;
        }
        if (!waiting.empty()) {
            // The events behind the kept one wait in order: the rows left are the last of the
            // level's, and the first of them is the one the WARN names.
            EXPECT_EQ(waiting,
                      std::vector<std::string>(guids.begin() + static_cast<long>(handled), guids.end()));
            const std::string log = logFrom(from);
            EXPECT_EQ(countOf(log, kKept), 1u) << log;
            EXPECT_NE(log.find(kKept + "\n\t[GUID: " + waiting.front() + "]"), std::string::npos) << log;
            EXPECT_NE(log.find("\tThe index folder [" + indexDir.string() + "] has "), std::string::npos)
                << log;
            EXPECT_EQ(countOf(log, "ERROR"), 0u) << log;
            const std::string writable = healthLine("index.writable");
            EXPECT_EQ(writable.rfind("no [Could not ", 0), 0u) << writable;
            EXPECT_NE(writable.find("No space left on device]"), std::string::npos) << writable;
            const std::size_t slash = writable.rfind('/');
            failedFile = writable.substr(slash + 1, writable.find("]:", slash) - slash - 1);
            EXPECT_EQ(healthLine("last_event.result").rfind("kept [", 0), 0u);
            EXPECT_EQ(metric("veltaro_index_writable"), 0.0);
            EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);

            // Every document is as last committed: changed by the events handled, as before
            // for those waiting. The document of the event in hand may be missing (its delete
            // committed, its add not) until that event is done.
            const Documents stored = storedDocuments();
            Documents expected = before;
            for (std::size_t i = 0; i < handled; ++i) {
                const Change& change = changes[i];
                if (after.count(change.key) != 0) {
                    expected[change.key] = after.at(change.key);
                } else {
                    expected.erase(change.key);
                }
            }
            const std::string& inHand = changes[handled].key;
            Documents storedBesides = stored;
            storedBesides.erase(inHand);
            Documents expectedBesides = expected;
            expectedBesides.erase(inHand);
            EXPECT_EQ(storedBesides, expectedBesides);
            const bool inHandMissing = stored.count(inHand) == 0;
            if (!inHandMissing) {
                EXPECT_TRUE(stored.at(inHand) == before.at(inHand) ||
                            (after.count(inHand) != 0 && stored.at(inHand) == after.at(inHand)))
                    << inHand << ": " << stored.at(inHand);
            }
            std::size_t storedLessons = 0;
            for (const auto& [key, text] : stored) {
                storedLessons += key[0] == 'L' ? 1 : 0;
            }
            EXPECT_EQ(searchTotal(), std::to_string(storedLessons));
            figures << level.name << " (" << freeAtStart << " bytes free): " << handled << " of "
                    << guids.size() << " events done, then kept ("
                    << failedFile.substr(failedFile.rfind('/') + 1)
                    << (inHandMissing ? "; its document missing until it is done" : "") << "); ";
        } else {
            figures << level.name << " (" << freeAtStart << " bytes free): all " << guids.size()
                    << " events done\n";
        }

        filler.remove();
        if (!waiting.empty()) {
            const auto freed = Clock::now();
            if (level.drain == Drain::ByItself) {
                // No request from outside: the kept event's own retry goes on.
                EXPECT_TRUE(waitFor([] { return events->size() == 0; }, 60s)) << logFrom(from);
                figures << "drained by itself "
                        << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - freed).count()
                        << " s after the space came back\n";
            } else {
                // The stop ends the wait for the retry at once (generous bound: only a hang fails).
                if (level.drain == Drain::Stop) {
                    EXPECT_EQ(server->stop(15s), 0);
                } else {
                    server->sendSignal(SIGTERM);
                    EXPECT_EQ(server->waitForExit(15s), 0);
                }
                const auto stopped = Clock::now();
                EXPECT_EQ(queuedRows(), waiting);
                server->start();
                EXPECT_TRUE(waitFor([] { return events->size() == 0; }, 60s)) << logFrom(from);
                figures << (level.drain == Drain::Stop ? "qvserver stop" : "SIGTERM") << " took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(stopped - freed).count()
                        << " ms, drained after the start\n";
                EXPECT_EQ(countOf(logFrom(from), "timout while waiting"), 0u);
            }
        }
        // The last row goes once its change is committed.
        ASSERT_TRUE(waitFor([&] { return countOf(logFrom(from), "INFO  root - Completed.") > 0; }, 30s));
        EXPECT_EQ(storedDocuments(), databaseDocuments());
        EXPECT_EQ(healthLine("index.writable"), "yes");
        EXPECT_EQ(metric("veltaro_index_writable"), 1.0);
        EXPECT_EQ(server->serverErr().find("terminate"), std::string::npos) << server->serverErr();
    }
    figures << "sweep: " << sweepKept << " of " << levels.size() - named << " levels kept an event\n";
    std::cout << figures.str();
}

// The log folder full to three levels while 300 searches, /status, the reports and an event go on:
// every answer comes, the event takes effect, and the lines that did not fit are counted on
// /metrics. Once space returns the log goes on by itself, each line whole, with WARNs that
// together count every line lost. At 0 bytes the index disk is full as well: the event is kept
// (its WARN lost with the other lines), /health says so, and the queue drains by itself once
// both disks have space.
TEST_F(NearlyFullDiskTest, AFullLogFolderCostsOnlyTheLinesItCannotTake) {
    struct Level {
        std::string name;
        std::uintmax_t bytes;
        bool indexFull;
    };
    const std::vector<Level> levels = {
        {"0 bytes", 0, true},
        {"4 KB", 4 << 10, false},
        {"8 KB", 8 << 10, false},
    };
    constexpr int kSearches = 300;  // about one log line each: more than 8 KB of lines
    const std::regex lost("WARN  root - ([0-9]+) log lines could not be written and were dropped\\.");
    // A line glued to the start of one that did not fit: a time stamp after the line's start.
    const std::regex glued(".[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} \\[0x");
    Filler logFiller(server->logsDir() / "filler");
    Filler indexFiller(indexDisk / "filler");
    std::ostringstream figures;
    int round = 0;
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        ++round;
        const std::string id = std::to_string(kFirstLesson + kLessons - 10 + round);
        database->sql().execute("UPDATE infobase_4 SET LABEL=? WHERE ID=" + id, {"Logged at " + level.name});
        const double droppedBefore = metric("veltaro_log_lines_dropped_total").value_or(-1);
        const std::size_t from = server->logText().size();

        logFiller.fillTo(level.bytes);
        if (level.indexFull) {
            indexFiller.fillTo(0);
        }
        const std::string guid = events->add("LESSON_UPDATE", "profile_id=4\nitem_id=" + id);
        EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
        int answered = 0;
        for (int i = 0; i < kSearches; ++i) {
            answered += server->request(kSearch).rfind(kXmlHeader + "total:", 0) == 0 ? 1 : 0;
            if (i % 10 == 0) {
                EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
            }
        }
        EXPECT_EQ(answered, kSearches);
        if (level.indexFull) {
            EXPECT_TRUE(waitFor([] { return healthLine("index.writable").rfind("no [", 0) == 0; }, 30s));
            EXPECT_TRUE(events->contains(guid));
        } else {
            EXPECT_TRUE(waitFor([] { return events->size() == 0; }, 30s));
        }
        const double droppedWhileFull =
            metric("veltaro_log_lines_dropped_total").value_or(-1) - droppedBefore;
        EXPECT_GT(droppedWhileFull, 0);
        EXPECT_NE(server->serverErr().find(
                      "The log file cannot be written; log lines are dropped until it can be: "),
                  std::string::npos)
            << server->serverErr();

        logFiller.remove();
        indexFiller.remove();
        if (level.indexFull) {
            EXPECT_TRUE(waitFor([] { return events->size() == 0; }, 60s));
            EXPECT_EQ(healthLine("index.writable"), "yes");
        }
        EXPECT_EQ(server->request(kSearch).rfind(kXmlHeader + "total:", 0), 0u);
        EXPECT_TRUE(waitFor([&] { return std::regex_search(logFrom(from), lost); }, 10s)) << logFrom(from);
        const double dropped = metric("veltaro_log_lines_dropped_total").value_or(-1) - droppedBefore;
        const std::string log = logFrom(from);
        double counted = 0;
        for (auto match = std::sregex_iterator(log.begin(), log.end(), lost); match != std::sregex_iterator();
             ++match) {
            counted += std::stod((*match)[1]);
        }
        EXPECT_EQ(counted, dropped) << log;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_FALSE(std::regex_search(line, glued)) << line;
        }
        EXPECT_EQ(storedDocuments(), databaseDocuments());
        EXPECT_EQ(server->serverErr().find("terminate"), std::string::npos) << server->serverErr();
        figures << "log folder with " << level.name << " free"
                << (level.indexFull ? " and the index disk full" : "") << ": " << answered << " of "
                << kSearches << " searches answered, " << dropped << " log lines dropped, the event "
                << (level.indexFull ? "kept and done once both had space" : "done") << "\n";
    }
    std::cout << figures.str();
}

}  // namespace
}  // namespace veltaro
