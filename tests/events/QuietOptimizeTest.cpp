// Updates leave the documents they replace behind as deletions, which still count in the term
// statistics: relevance answers drift from those of a freshly built index with every update.
// The event task that finds the queue empty optimizes the index once 100 changes have been
// counted, never in the middle of a burst; after it, the answers are those of a rebuild.
#include "base/ConfigReader.h"
#include "base/ThreadPool.h"
#include "events/Event.h"
#include "events/IndexEventHandlers.h"
#include "events/ProcessEventsTask.h"
#include "index/IndexBuilder.h"
#include "index/LessonSchema.h"
#include "index/LessonSearch.h"
#include "support/IndexRequestListener.h"
#include "support/LogCapture.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace veltaro {
namespace {

constexpr int kFirstLesson = 100;
constexpr int kLessons = 50;
constexpr int kRounds = 3;  // 150 updates
const std::string kOptimizing = "Optimizing search indexes.";
// Words that the analyzer's stemming leaves as they are, so that they are also index terms.
const std::vector<std::string> kWords = {"cat",  "dog",  "fish", "bird", "sun",  "moon", "star", "rock",
                                         "sand", "wind", "rain", "snow", "gold", "iron", "lamp", "ship"};

// What the index answers: every search body, and each word's score per lesson.
struct Answers {
    std::vector<std::string> bodies;
    std::map<std::string, std::map<std::string, float>> scores;
};

// How many search bodies and scores differ between `a` and `b` (both from the same searches).
std::size_t differences(const Answers& a, const Answers& b) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < std::max(a.bodies.size(), b.bodies.size()); ++i) {
        count += i >= a.bodies.size() || i >= b.bodies.size() || a.bodies[i] != b.bodies[i] ? 1 : 0;
    }
    for (const auto& [word, scores] : a.scores) {
        auto other = b.scores.find(word);
        count += other == b.scores.end() || other->second != scores ? 1 : 0;
    }
    return count + (a.scores.size() == b.scores.size() ? 0 : 1);
}

class QuietOptimizeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        database = std::make_unique<test::TestDatabase>("quiet", std::vector<int>{3});
        listener = std::make_unique<test::IndexRequestListener>();
        root = std::make_unique<test::TempDir>("quiet-index");
        // The index lives on a small file system of its own where one can be mounted, so that
        // a full disk can be made; elsewhere on the test's folder.
        disk = root->path() / "disk";
        std::filesystem::create_directories(disk);
        mounted = std::system(
                      ("mount -t tmpfs -o size=16m tmpfs '" + disk.string() + "' 2>/dev/null").c_str()) == 0;
        indexDir = disk / "index";
    }
    static void TearDownTestSuite() {
        if (mounted) {
            [[maybe_unused]] int status = std::system(("umount -l '" + disk.string() + "'").c_str());
        }
        root.reset();
        listener.reset();
        database.reset();
    }

    void SetUp() override {
        ConfigReader::clear();
        database->configure();
        ConfigReader::put("qvserver.host", "127.0.0.1");
        ConfigReader::put("qvserver.port", std::to_string(listener->port()));
        ConfigReader::put("queue.pause_ms", "0");
        database->truncateAll();
        sql().execute("INSERT INTO profiles (ID, NAME, STATUS) VALUES (3, 'Support', 'ACTIVE')");
        sql().execute(
            "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
            "CREATED_ON, "
            "LAST_UPDATE_ON) VALUES (1, 0, " +
            std::to_string(kLessons) +
            ", 'Public', '', '1', '1', '2007-01-01 00:00:00', '2007-01-01 00:00:00'), (2, 0, 0, 'Private', "
            "'', "
            "'1', '1', '2007-01-01 00:00:00', '2007-01-01 00:00:00')");
        for (int i = 0; i < kLessons; ++i) {
            sql().execute(
                "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
                "CREATED_ON, LAST_UPDATE_ON) VALUES (?, 1, 0, ?, ?, '1001', '1001', '2007-02-01 10:00:00', "
                "'2007-02-02 10:00:00')",
                {std::to_string(kFirstLesson + i), "Lesson " + std::to_string(i), body()});
        }
        std::filesystem::remove_all(indexDir);
        std::filesystem::create_directories(indexDir);
        test::openIndexAt(indexDir);
        rebuild();
        pool = std::make_unique<ThreadPool>("IndexPool", 1);
    }
    void TearDown() override { pool.reset(); }

    static SqlQuery& sql() { return database->sql(); }

    // A body of 3 to 40 words drawn from kWords, so that term counts and lengths vary.
    std::string body() {
        std::uniform_int_distribution<std::size_t> length(3, 40);
        std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
        std::string text = "<p>";
        for (std::size_t n = length(random); n > 0; --n) {
            text += kWords[word(random)] + (n > 1 ? " " : "");
        }
        return text + "</p>";
    }

    static void rebuild() {
        Event event;
        event.load("rebuild", "REBUILD_PROFILE_INDEXES", "profile_id=3", "2026-12-20 10:00:00");
        IndexEventHandlers::rebuildProfileIndexes(event, sql());
    }

    // New bodies for every lesson, and kRounds LESSON_UPDATE rows per lesson, queued in the
    // order a rebuild walks the lessons (by id), so that hits of equal score come in the same
    // order in both indexes and the answers can differ only where the statistics do.
    void queueUpdates() {
        for (int i = 0; i < kLessons; ++i) {
            sql().execute("UPDATE infobase_3 SET LESSON_BODY=? WHERE ID=?",
                          {body(), std::to_string(kFirstLesson + i)});
        }
        int row = 0;
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kLessons; ++i, ++row) {
                char time[32];
                std::snprintf(time, sizeof time, "2026-12-20 %02d:%02d:%02d", row / 3600, row / 60 % 60,
                              row % 60);
                sql().execute(
                    "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES "
                    "(?, "
                    "'LESSON_UPDATE', ?, ?)",
                    {"update-" + std::to_string(row),
                     "profile_id=3\nitem_id=" + std::to_string(kFirstLesson + i), time});
            }
        }
    }

    // One event task on the indexing worker.
    void runTask() {
        std::promise<void> done;
        pool->execute([&done] {
            ProcessEventsTask task;
            task.run();
            done.set_value();
        });
        done.get_future().get();
    }

    static Answers answers() {
        Answers result;
        const std::vector<LessonSearch::ProfileAccess> access = {{"3", true}};
        std::vector<std::string> queries = kWords;
        for (std::size_t i = 0; i + 1 < kWords.size(); i += 2) {
            queries.push_back(kWords[i] + " " + kWords[i + 1]);
            queries.push_back(kWords[i] + " OR " + kWords[i + 1]);
        }
        for (const std::string& query : queries) {
            for (int page = 1; page <= 3; ++page) {
                LessonSearch search({query, {}, LessonSearch::Page{page, 10, false}});
                std::ostringstream body;
                search.write(body, access);
                result.bodies.push_back(query + " page " + std::to_string(page) + "\n" + body.str());
            }
        }
        for (const std::string& word : kWords) {
            FoundDocuments found = IndexBuilder::findDocuments({{LessonSchema::kContents, word}});
            EXPECT_FALSE(found.empty()) << word << " is not an index term";
            for (std::size_t i = 0; i < found.size(); ++i) {
                const wchar_t* item = found.document(i).get(L"item_id");
                result.scores[word][item == nullptr ? "?" : std::string(item, item + std::wcslen(item))] =
                    found.score(i);
            }
        }
        return result;
    }

    std::mt19937 random{20261221};
    std::unique_ptr<ThreadPool> pool;
    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<test::IndexRequestListener> listener;
    static std::unique_ptr<test::TempDir> root;
    static std::filesystem::path disk;
    static bool mounted;
    static std::filesystem::path indexDir;
};
std::unique_ptr<test::TestDatabase> QuietOptimizeTest::database;
std::unique_ptr<test::IndexRequestListener> QuietOptimizeTest::listener;
std::unique_ptr<test::TempDir> QuietOptimizeTest::root;
std::filesystem::path QuietOptimizeTest::disk;
bool QuietOptimizeTest::mounted = false;
std::filesystem::path QuietOptimizeTest::indexDir;

TEST_F(QuietOptimizeTest, AfterABurstTheQuietQueueOptimizesAndAnswersAsARebuild) {
    queueUpdates();
    test::LogCapture log;
    for (int i = 0; i < kLessons * kRounds; ++i) {
        runTask();
    }
    // The burst is handled, the count well past 100, and nothing optimized on the way.
    EXPECT_EQ(log.count("INFO", "Event [LESSON_UPDATE] received and being processed..."),
              static_cast<std::size_t>(kLessons * kRounds));
    EXPECT_EQ(log.count("WARN", ""), 0u);
    EXPECT_EQ(log.count("INFO", kOptimizing), 0u);
    EXPECT_EQ(log.count("INFO", "Completed."), 0u);
    EXPECT_EQ(IndexBuilder::changeCount(), kLessons * kRounds);
    const Answers duringTheBurst = answers();

    // The quiet moment: optimized once, before "Completed.".
    log.clear();
    runTask();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Querying task queue...", "INFO " + kOptimizing,
                                                     "INFO Completed."}));
    EXPECT_EQ(IndexBuilder::changeCount(), 0);
    const Answers quiet = answers();
    {
        IndexReaderHandle reader = IndexBuilder::openReader();
        EXPECT_FALSE(reader.reader().hasDeletions());
        EXPECT_EQ(reader.reader().numDocs(), kLessons);
        reader.close();
    }

    // Another quiet moment with nothing counted does nothing.
    log.clear();
    runTask();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Querying task queue...", "INFO Completed."}));

    rebuild();
    const Answers rebuilt = answers();
    EXPECT_EQ(differences(quiet, rebuilt), 0u)
        << "of " << rebuilt.bodies.size() << " answers and " << rebuilt.scores.size() << " words";
    // Without the optimize the replaced documents still weigh in.
    EXPECT_GT(differences(duringTheBurst, rebuilt), 0u);
}

// An optimize that fails (here: the index folder gone for a moment) is a WARN; the task ends
// as usual, the index keeps its last commit and the count, and the next quiet moment optimizes.
TEST_F(QuietOptimizeTest, AFailedOptimizeIsAWarningAndTriedAgain) {
    queueUpdates();
    for (int i = 0; i < kLessons * kRounds; ++i) {
        runTask();
    }
    const Answers before = answers();
    const std::filesystem::path away = indexDir.string() + ".away";
    std::filesystem::rename(indexDir, away);
    test::LogCapture log;
    runTask();
    std::filesystem::rename(away, indexDir);
    EXPECT_EQ(log.count("WARN", "The search indexes could not be optimized; they stay as they were:"), 1u);
    EXPECT_TRUE(log.contains("INFO", "Completed."));
    EXPECT_EQ(log.count("INFO", kOptimizing), 0u);
    EXPECT_EQ(IndexBuilder::changeCount(), kLessons * kRounds);
    EXPECT_EQ(differences(answers(), before), 0u);

    log.clear();
    runTask();
    EXPECT_EQ(log.count("INFO", kOptimizing), 1u);
    EXPECT_EQ(IndexBuilder::changeCount(), 0);
}

// The index's disk full, or nearly (0 bytes, 4 KB, 40 KB and a little less than it needs
// left): the optimize does not start (a merge that runs out of disk is not safe in the
// library) and warns, the process goes on, the index answers as before and keeps its count;
// with room again the next quiet moment optimizes.
TEST_F(QuietOptimizeTest, AFullDiskFailsTheOptimizeAndLeavesTheLastCommit) {
    if (!mounted) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here; the full disk is not tested";
    }
    queueUpdates();
    for (int i = 0; i < kLessons * kRounds; ++i) {
        runTask();
    }
    const Answers before = answers();
    const std::filesystem::path filler = disk / "filler";
    std::uintmax_t size = 0;
    for (const auto& entry : std::filesystem::directory_iterator(indexDir)) {
        size += entry.file_size();
    }
    // The optimize wants room for twice the index and 1 MiB besides.
    const std::uintmax_t needed = 2 * size + 1024 * 1024;
    std::cout << "index of " << size << " bytes after the burst; the optimize wants " << needed << " free\n";
    for (const std::uintmax_t left :
         {std::uintmax_t{0}, std::uintmax_t{4096}, std::uintmax_t{40960}, needed - 16384}) {
        SCOPED_TRACE(std::to_string(left) + " bytes left");
        test::fillFileSystem(filler, left);
        test::LogCapture log;
        runTask();
        EXPECT_EQ(log.count("WARN", "The search indexes could not be optimized; they stay as they were:"),
                  1u);
        EXPECT_TRUE(log.contains("WARN", "There is not room enough to optimize the search indexes at [" +
                                             indexDir.string() + "]: "));
        EXPECT_EQ(log.count("INFO", kOptimizing), 0u);
        EXPECT_EQ(log.count("ERROR", ""), 0u);
        EXPECT_TRUE(log.contains("INFO", "Completed."));
        EXPECT_EQ(IndexBuilder::changeCount(), kLessons * kRounds);
        EXPECT_EQ(differences(answers(), before), 0u);
        std::filesystem::remove(filler);
    }
    test::LogCapture log;
    runTask();
    EXPECT_EQ(log.count("INFO", kOptimizing), 1u);
    EXPECT_EQ(log.count("WARN", ""), 0u);
    IndexReaderHandle reader = IndexBuilder::openReader();
    EXPECT_FALSE(reader.reader().hasDeletions());
    reader.close();
}

}  // namespace
}  // namespace veltaro
