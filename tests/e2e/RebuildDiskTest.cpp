// Whole-profile rebuilds on a nearly full index disk, against the real binary: the index
// directory is a small tmpfs of the test's own, and the rebuild of a profile bigger than the
// free space is tried at many levels of free space, with the scratch index on the index disk
// (it fills while the scratch index is written) and on a disk of its own (the switch-in, with
// its merge, optimize and commit, meets the full disk). At every level the server keeps
// answering, every stored document stays as it was, and once there is room a rebuild works.
#include "index/IndexBuilder.h"
#include "support/EventQueue.h"
#include "support/LogText.h"
#include "support/ProfileIndex.h"
#include "support/SectionedProfile.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TestDatabase.h"
#include "support/TmpfsMount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::countOf;

using test::kOk;
using test::kXmlHeader;
const std::string kNoSpace = "No space left on device";

// Profile 5: 20 sections below root 1 with 59 lessons each (1200 lessons), 20 more words in
// every body, and a comment on each of the first 200.
const test::SectionedProfile kProfile{5, "Disk", 20, 59, 100, 200, 20, "<p>a comment on faults</p>"};
const int kLessons = kProfile.lessons();
const int kFirstLesson = kProfile.firstLesson;

// The relevance search of user 7, who may see the private section.
std::string searchFor(const std::string& words) {
    return "GET /search?qll=" + words + "&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0 HTTP/1.0\r\n\r\n";
}

class RebuildDiskTest : public test::ServerSuite<RebuildDiskTest> {
  protected:
    static void SetUpTestSuite() {
        layOutServer({.database = "e2e_rebuild_disk",
                      .profiles = {5},
                      .rows = [](SqlQuery& sql) { kProfile.load(sql); },
                      .guidPrefix = "disk-",
                      .queued = {{"REBUILD_PROFILE_INDEXES", "profile_id=5"}},
                      .drainTimeout = 300s,
                      .openIndex = true});
        disk = std::make_unique<test::TmpfsMount>(server->indexDir(), 8 * 1024 * 1024);
        if (!disk->mounted()) {
            return;
        }
        running->start();
    }
    static void TearDownTestSuite() {
        if (server) {
            server->stopIfRunning();
        }
        IndexBuilder::resetForTests();
        disk.reset();
        stopServer();
    }
    void SetUp() override {
        if (!disk->mounted()) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here; the full index disk is not tested";
        }
    }

    static bool waitForLog(std::size_t from, const std::string& part, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (logFrom(from).find(part) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static std::uintmax_t indexSize() {
        std::uintmax_t size = 0;
        for (const auto& entry : fs::directory_iterator(server->indexDir())) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                size += entry.file_size();
            }
        }
        return size;
    }

    static std::unique_ptr<test::TmpfsMount> disk;
};
std::unique_ptr<test::TmpfsMount> RebuildDiskTest::disk;

// Before, the process ended at most of these levels: SIGABRT with "terminate called after
// throwing an instance of 'CLuceneError'" during a merge or the switch-in, an assertion in
// DocumentsWriter::files when the scratch index filled while it flushed, and at exactly 0
// bytes the switch-in failed with "basic_string: construction from null is not valid".
TEST_F(RebuildDiskTest, AFullIndexDiskAtAnyLevelFailsOnlyTheRebuild) {
    const std::uintmax_t size = indexSize();
    ASSERT_GT(size, 100u * 1024);
    struct Level {
        std::string name;
        std::uintmax_t free;
        bool scratchElsewhere;
    };
    std::vector<Level> levels;
    const std::vector<std::pair<std::string, std::uintmax_t>> amounts = {
        {"0 bytes", 0},      {"4 KB", 4096},          {"32 KB", 32768},
        {"10 %", size / 10}, {"30 %", size * 3 / 10}, {"60 %", size * 3 / 5}};
    for (const auto& [name, free] : amounts) {
        levels.push_back({name + " free, scratch on the index disk", free, false});
        levels.push_back({name + " free, scratch on a disk of its own", free, true});
    }
    int round = 0;
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        ++round;
        // Titles that a rebuild would pick up: an index holding any new document shows them.
        database->sql().execute("UPDATE infobase_5 SET LABEL=CONCAT('Round " + std::to_string(round) +
                                " ', ID) WHERE ID>=" + std::to_string(kFirstLesson));
        const test::StoredDocuments before = test::storedDocuments("5");
        ASSERT_EQ(before.size(), static_cast<std::size_t>(kLessons + kProfile.comments));
        const std::string baseline = server->request(searchFor("faults"));
        ASSERT_EQ(baseline.rfind(kXmlHeader + "total:", 0), 0u) << baseline.substr(0, 200);

        std::unique_ptr<test::TmpfsMount> scratchDisk;
        if (level.scratchElsewhere) {
            scratchDisk =
                std::make_unique<test::TmpfsMount>(server->indexDir() / "rebuild-scratch", 32 * 1024 * 1024);
            ASSERT_TRUE(scratchDisk->mounted());
        }
        const std::uintmax_t reached = disk->leaveFree(level.free);
        const std::size_t from = server->logText().size();
        events->add("REBUILD_PROFILE_INDEXES", "profile_id=5");
        EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
        ASSERT_TRUE(waitForLog(from, kNoSpace, 120s)) << logFrom(from).substr(0, 3000);
        // Wait for the failed rebuild to end (the WARN follows the library's message).
        std::this_thread::sleep_for(200ms);

        EXPECT_TRUE(server->running());
        EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
        EXPECT_EQ(server->request(searchFor("faults")), baseline);
        EXPECT_EQ(test::storedDocuments("5"), before);
        const std::string log = logFrom(from);
        EXPECT_GE(countOf(log, "WARN  root"), 1u) << log.substr(0, 3000);
        EXPECT_EQ(countOf(log, "ERROR root"), 0u) << log.substr(0, 3000);
        std::cout << level.name << " (" << reached << " of " << size << " bytes): ";
        const std::size_t cause = log.find("Could not ");
        std::cout << (cause == std::string::npos ? log.substr(0, 200)
                                                 : log.substr(cause, log.find('\n', cause) - cause))
                  << "\n";

        // Room again: the queue drains (the failed row is gone, or it is retried and works).
        disk->emptyFiller();
        ASSERT_TRUE(events->drain(*server)) << logFrom(from).substr(0, 3000);
        if (scratchDisk) {
            scratchDisk.reset();
            std::error_code ignored;
            fs::remove(server->indexDir() / "rebuild-scratch", ignored);  // the mount point
        }
        EXPECT_TRUE(server->running());
    }

    // With room the rebuild works and takes the last titles.
    const std::size_t from = server->logText().size();
    events->add("REBUILD_PROFILE_INDEXES", "profile_id=5");
    ASSERT_TRUE(events->drain(*server, 300s));
    const std::string log = logFrom(from);
    EXPECT_EQ(countOf(log, "WARN  root"), 0u) << log.substr(0, 3000);
    const test::StoredDocuments after = test::storedDocuments("5");
    ASSERT_EQ(after.size(), static_cast<std::size_t>(kLessons + kProfile.comments));
    EXPECT_EQ(after.at("L" + std::to_string(kFirstLesson)).label,
              "Round " + std::to_string(round) + " " + std::to_string(kFirstLesson));
    EXPECT_FALSE(fs::exists(server->indexDir() / "rebuild-scratch"));
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
}

}  // namespace
}  // namespace veltaro
