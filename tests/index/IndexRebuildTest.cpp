// The rebuild writer against a real index: what searches see while it runs, after its
// commit, and after it is dropped without one.
#include "base/ConfigReader.h"
#include "index/CurrentSearcher.h"
#include "index/IndexBuilder.h"
#include "index/IndexRebuild.h"
#include "index/LessonDocument.h"
#include "index/LessonSearch.h"
#include "index/LuceneCall.h"
#include "support/LogCapture.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"
#include "support/TmpfsMount.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;

const std::string kOptimizing = "Optimizing search indexes.";
// Small enough that the writer flushes several segments while a test adds to it.
constexpr float kSmallBuffer = 0.05f;
// Parts of a rebuild on several threads that the threads take while documents are still added.
constexpr std::size_t kSmallParts = 64 * 1024;

LessonDocument lesson(const std::string& profile, const std::string& item, const std::string& label) {
    test::TestDocument document{profile, item, "1", ".1." + item,
                                "<p>Lesson " + item + " about rebuilding.</p>"};
    document.title = label;
    return document.build();
}

// item_id -> body_label of every document of the profile.
std::map<std::string, std::string> labels(const std::string& profile) {
    std::map<std::string, std::string> result;
    FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", profile}});
    for (std::size_t i = 0; i < found.size(); ++i) {
        LessonDocument document = found.lessonDocument(i);
        result[document.get("item_id").value_or("?")] = document.get("body_label").value_or("?");
    }
    return result;
}

// Every stored document of the index, as text, in index order.
std::vector<test::Fields> everything() {
    IndexReaderHandle reader = IndexBuilder::openReader();
    return LuceneCall::run([&] {
        std::vector<test::Fields> all;
        lucene::index::IndexReader& r = reader.reader();
        for (int32_t n = 0; n < r.maxDoc(); ++n) {
            if (!r.isDeleted(n)) {
                lucene::document::Document document;
                r.document(n, document);
                all.push_back(test::fieldsOf(document));
            }
        }
        return all;
    });
}

// The index's own files (the rebuild's scratch directory left out).
std::set<std::string> files(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// Documents in the index as the shared searcher of the searches sees it.
int32_t searchedDocuments() {
    std::shared_ptr<IndexSnapshot> snapshot = CurrentSearcher::acquire();
    return LuceneCall::run([&] { return snapshot->reader().numDocs(); });
}

int64_t version() {
    return LuceneCall::run(
        [] { return lucene::index::IndexReader::getCurrentVersion(IndexBuilder::directory()); });
}

// Profile 1 with lessons 1-3 ("old"), profile 2 with lessons 1-2, committed by single writers.
class IndexRebuildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        IndexBuilder::resetForTests();
        ConfigReader::put("directory.search_index", dir.str());
        IndexBuilder::setup();
        std::vector<LessonDocument> documents;
        for (const char* item : {"1", "2", "3"}) {
            documents.push_back(lesson("1", item, "old"));
        }
        for (const char* item : {"1", "2"}) {
            documents.push_back(lesson("2", item, "other"));
        }
        IndexBuilder::addDocuments(documents);
    }
    void TearDown() override { IndexBuilder::resetForTests(); }

    // Adds lessons first..last of profile 1 labelled "new".
    static void addNew(IndexRebuild& rebuild, int first, int last) {
        for (int item = first; item <= last; ++item) {
            LessonDocument document = lesson("1", std::to_string(item), "new");
            rebuild.add(document);
        }
    }

    test::TempDir dir{"veltaro-rebuild"};
};

TEST_F(IndexRebuildTest, SearchesSeeTheOldProfileUntilTheCommitAndThenTheNewOneWhole) {
    const std::map<std::string, std::string> old = labels("1");
    ASSERT_EQ(old.size(), 3u);
    test::LogCapture log;
    {
        IndexRebuild rebuild(kSmallBuffer);
        rebuild.deleteProfile("1");
        addNew(rebuild, 100, 399);
        // Flushed segments and buffered deletions are not committed yet.
        EXPECT_EQ(labels("1"), old);
        EXPECT_EQ(searchedDocuments(), 5);
        addNew(rebuild, 400, 699);
        EXPECT_EQ(labels("1"), old);
        EXPECT_EQ(log.count("INFO", kOptimizing), 0u);
        rebuild.commit();
    }
    const std::map<std::string, std::string> now = labels("1");
    EXPECT_EQ(now.size(), 600u);
    EXPECT_EQ(now.count("1"), 0u);
    EXPECT_EQ(now.at("100"), "new");
    EXPECT_EQ(now.at("699"), "new");
    EXPECT_EQ(labels("2").size(), 2u);
    EXPECT_EQ(searchedDocuments(), 602);  // the commit was announced to the shared searcher
    EXPECT_EQ(log.count("INFO", kOptimizing), 1u);
    // One optimize at the end: one segment, in a compound file as every other.
    int segments = 0;
    for (const std::string& name : files(dir.path())) {
        segments += fs::path(name).extension() == ".cfs" ? 1 : 0;
    }
    EXPECT_EQ(segments, 1);
    EXPECT_FALSE(fs::exists(dir / "rebuild-scratch"));
}

TEST_F(IndexRebuildTest, DroppedWithoutCommitLeavesTheIndexExactlyAsItWas) {
    const std::vector<test::Fields> before = everything();
    const std::set<std::string> filesBefore = files(dir.path());
    const int64_t versionBefore = version();
    {
        IndexRebuild rebuild(kSmallBuffer);
        rebuild.deleteAll();
        addNew(rebuild, 100, 699);
        // A failure or a stop: the rebuild is dropped here.
    }
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(version(), versionBefore);
    EXPECT_EQ(files(dir.path()), filesBefore);
    EXPECT_FALSE(fs::exists(dir / "rebuild-scratch"));  // the scratch index is taken away

    // The index takes changes as before: a single addition, then a complete rebuild.
    LessonDocument single = lesson("2", "3", "other");
    IndexBuilder::addDocument(single);
    EXPECT_EQ(labels("2").size(), 3u);
    IndexRebuild again;
    again.deleteProfile("1");
    addNew(again, 10, 11);
    again.commit();
    EXPECT_EQ(labels("1"), (std::map<std::string, std::string>{{"10", "new"}, {"11", "new"}}));
}

TEST_F(IndexRebuildTest, DeleteAllEmptiesEveryProfileAndSaysWhere) {
    test::LogCapture log;
    IndexRebuild rebuild;
    rebuild.deleteAll();
    addNew(rebuild, 5, 5);
    rebuild.commit();
    EXPECT_EQ(labels("1"), (std::map<std::string, std::string>{{"5", "new"}}));
    EXPECT_TRUE(labels("2").empty());
    EXPECT_EQ(everything().size(), 1u);
    EXPECT_TRUE(log.contains("INFO", "Emptying the search indexes at [" + dir.str() + "]."));
}

TEST_F(IndexRebuildTest, IncompleteDocumentIsRefusedAndTheRebuildGoesOn) {
    IndexRebuild rebuild;
    rebuild.deleteProfile("1");
    LessonDocument incomplete = lesson("1", "7", "new");
    incomplete.removeField("category_ids");
    EXPECT_THROW(rebuild.add(incomplete), VeltaroError);
    addNew(rebuild, 8, 8);
    rebuild.commit();
    EXPECT_EQ(labels("1"), (std::map<std::string, std::string>{{"8", "new"}}));
    EXPECT_THROW(addNew(rebuild, 9, 9), VeltaroError);  // committed: closed for good
}

// The scratch index is a folder inside the index directory: a rebuild works where only the
// index directory may be written (here its parent is a read-only file system; file modes do
// not stop root, so the test mounts one). Before, the scratch index went beside the index
// directory and the rebuild failed with "The rebuild cannot make its scratch directory".
TEST_F(IndexRebuildTest, NeedsNoPermissionBeyondTheIndexDirectory) {
    test::TempDir root{"veltaro-rebuild-parent"};
    test::TmpfsMount parent(root / "parent", 1024 * 1024);
    if (!parent.mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here; the read-only parent is not tested";
    }
    test::TmpfsMount index(parent.path() / "index", 8 * 1024 * 1024);
    ASSERT_TRUE(index.mounted());
    ASSERT_TRUE(parent.remount(true));
    std::error_code refused;
    fs::create_directory(parent.path() / "probe", refused);
    ASSERT_TRUE(refused) << "the parent stayed writable";

    IndexBuilder::resetForTests();
    ConfigReader::put("directory.search_index", index.path().string());
    IndexBuilder::setup();
    std::vector<LessonDocument> documents;
    for (const char* item : {"1", "2"}) {
        documents.push_back(lesson("1", item, "old"));
    }
    IndexBuilder::addDocuments(documents);
    {
        IndexRebuild rebuild;
        rebuild.deleteProfile("1");
        addNew(rebuild, 10, 12);
        rebuild.commit();
    }
    EXPECT_EQ(labels("1"), (std::map<std::string, std::string>{{"10", "new"}, {"11", "new"}, {"12", "new"}}));
    EXPECT_FALSE(fs::exists(index.path() / "rebuild-scratch"));
    IndexBuilder::resetForTests();
    EXPECT_TRUE(parent.remount(false));
}

// The scratch folder holds an index of its own while a rebuild runs, and a killed process
// leaves it behind: neither disturbs the index (writers, readers and the library's clean-up
// of unused files pass over it), and the next setup takes a leftover away, also one left
// beside the index directory by earlier versions.
TEST_F(IndexRebuildTest, TheScratchFolderDisturbsNothingAndALeftoverGoesAtSetup) {
    const fs::path scratch = dir / "rebuild-scratch";
    {
        // One thread: its documents are in the scratch index as soon as they are added (with
        // more, in the parts' folders inside it once a thread has taken them).
        IndexRebuild rebuild(kSmallBuffer, 1);
        rebuild.deleteProfile("1");
        addNew(rebuild, 100, 399);  // flushed segments in the scratch index
        std::set<std::string> scratchFiles = files(scratch);
        ASSERT_FALSE(scratchFiles.empty());
        LessonDocument single = lesson("2", "3", "other");
        IndexBuilder::addDocument(single);  // a writer of the index, with its clean-up
        EXPECT_EQ(labels("2").size(), 3u);
        for (const std::string& name : scratchFiles) {
            EXPECT_TRUE(fs::exists(scratch / name)) << name;
        }
        rebuild.commit();
    }
    EXPECT_EQ(labels("1").size(), 300u);

    // What a kill leaves: a complete index in the scratch folder (here a copy of the index
    // itself), and the same beside the index directory.
    const std::vector<test::Fields> before = everything();
    const fs::path beside = dir.str() + ".rebuild";
    for (const fs::path& leftover : {scratch, beside}) {
        fs::create_directory(leftover);
        for (const std::string& name : files(dir.path())) {
            fs::copy_file(dir / name, leftover / name);
        }
    }
    // The index opens and takes changes as usual with the leftover inside it.
    IndexBuilder::resetForTests();
    ConfigReader::put("directory.search_index", dir.str());
    test::LogCapture log;
    IndexBuilder::setup();
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_EQ(log.count("INFO", "Removed the scratch index that an unfinished rebuild left at [" +
                                    scratch.string() + "]."),
              1u);
    EXPECT_EQ(log.count("INFO", "Removed the scratch index that an unfinished rebuild left at [" +
                                    beside.string() + "]."),
              1u);
    EXPECT_EQ(everything(), before);
}

// A full disk at any step of a rebuild: the index on a small tmpfs of its own, and a rebuild
// that cannot fit, at many levels of free space, with the scratch writer flushing while
// documents are added (a small buffer) and only at the end (the default), and with the
// scratch index on a disk of its own so that the switch-in (addIndexes, its optimize, the
// commit) meets the full disk. Each fails with the library's "No space left on device" and
// leaves every stored document as it was; afterwards a rebuild with room works. Before, the
// process ended: an assertion in DocumentsWriter::files (a few KB free, flushing while
// adding), "terminate called after throwing an instance of 'CLuceneError'" (tens of KB to
// 60 % of the index free, during merges and the switch-in), the switch-in at exactly 0
// bytes failed with "basic_string: construction from null is not valid", and, now and then
// with four threads, a SIGSEGV: a scratch writer's merge whose commit met the full disk (the
// library's rollback read the merged segment's freed info); the scratch writers no longer merge.
TEST_F(IndexRebuildTest, AFullDiskAtAnyStepFailsTheRebuildAndKeepsTheLastCommit) {
    test::TempDir root{"veltaro-rebuild-disk"};
    test::TmpfsMount disk(root / "index", 16 * 1024 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here; the full disk is not tested";
    }
    constexpr int kDocuments = 1500;
    auto wordy = [](const std::string& item, const std::string& label) {
        std::string html = "<p>Lesson " + item + " about rebuilding";
        for (int i = 0; i < 30; ++i) {
            html += " word" + std::to_string((std::stoi(item) * 7 + i) % 997);
        }
        test::TestDocument document{"1", item, "1", ".1." + item, html + ".</p>"};
        document.title = label;
        return document.build();
    };
    IndexBuilder::resetForTests();
    ConfigReader::put("directory.search_index", disk.path().string());
    IndexBuilder::setup();
    {
        IndexRebuild first;
        for (int item = 0; item < kDocuments; ++item) {
            LessonDocument document = wordy(std::to_string(1000 + item), "old");
            first.add(document);
        }
        first.commit();
    }
    const std::vector<test::Fields> before = everything();
    std::uintmax_t size = 0;
    for (const std::string& name : files(disk.path())) {
        size += fs::file_size(disk.path() / name);
    }

    struct Level {
        std::string name;
        std::uintmax_t free;
        float buffer;
        bool scratchElsewhere;
        std::size_t threads;
    };
    std::vector<Level> levels;
    const std::vector<std::pair<std::string, std::uintmax_t>> amounts = {
        {"0 bytes", 0},         {"2 KB", 2048},          {"8 KB", 8192},     {"16 KB", 16384},
        {"48 KB", 49152},       {"10 %", size / 10},     {"20 %", size / 5}, {"40 %", size * 2 / 5},
        {"60 %", size * 3 / 5}, {"120 %", size * 6 / 5}, {"200 %", size * 2}};
    for (const auto& [name, free] : amounts) {
        // One thread, and four writing scratch indexes of their own.
        for (std::size_t threads : {1u, 4u}) {
            const std::string on = threads == 1 ? "" : ", 4 threads";
            levels.push_back({name + ", flushing while adding" + on, free, kSmallBuffer, false, threads});
            levels.push_back(
                {name + ", flushing at the end" + on, free, IndexRebuild::kRamBufferMb, false, threads});
            levels.push_back({name + ", scratch on its own disk" + on, free, kSmallBuffer, true, threads});
        }
    }
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        std::unique_ptr<test::TmpfsMount> scratchDisk;
        if (level.scratchElsewhere) {
            scratchDisk =
                std::make_unique<test::TmpfsMount>(disk.path() / "rebuild-scratch", 32 * 1024 * 1024);
            ASSERT_TRUE(scratchDisk->mounted());
        }
        disk.leaveFree(level.free);
        bool committed = false;
        std::string failure;
        try {
            IndexRebuild rebuild(level.buffer, level.threads, kSmallParts);
            rebuild.deleteProfile("1");
            for (int item = 0; item < kDocuments; ++item) {
                LessonDocument document = wordy(std::to_string(5000 + item), "new");
                rebuild.add(document);
            }
            rebuild.commit();
            committed = true;
        } catch (const VeltaroError& error) {
            failure = error.what();
        }
        disk.emptyFiller();
        if (scratchDisk) {
            scratchDisk.reset();
            fs::remove(disk.path() / "rebuild-scratch");  // the mount point
        }
        EXPECT_FALSE(committed) << "the rebuild fitted; the level tests nothing";
        EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
        EXPECT_EQ(everything(), before);
        std::cout << level.name << ": " << failure << "\n";
    }
    EXPECT_FALSE(fs::exists(disk.path() / "rebuild-scratch"));

    IndexRebuild again;
    again.deleteProfile("1");
    addNew(again, 10, 11);
    again.commit();
    EXPECT_EQ(labels("1"), (std::map<std::string, std::string>{{"10", "new"}, {"11", "new"}}));
    IndexBuilder::resetForTests();
}

// By relevance only: concurrent first searches newest first on a new reader race inside
// CLucene's sort cache, which is the shared searcher's matter, not the rebuild's.
TEST_F(IndexRebuildTest, ConcurrentSearchesRightAfterTheCommit) {
    for (int round = 0; round < 5; ++round) {
        IndexRebuild rebuild;
        rebuild.deleteAll();
        addNew(rebuild, 100, 219);
        rebuild.commit();
        std::atomic<int> failures{0};
        std::string first;
        std::mutex mutex;
        std::vector<std::thread> threads;
        for (int t = 0; t < 7; ++t) {
            threads.emplace_back([&, t] {
                try {
                    LessonSearch search({t % 2 ? "rebuil* AND lesson" : "rebuilding", {}, {}});
                    std::ostringstream out;
                    search.write(out, {{"1", true}});
                } catch (const std::exception& e) {
                    ++failures;
                    std::lock_guard<std::mutex> lock(mutex);
                    first = e.what();
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0) << first;
    }
}

}  // namespace
}  // namespace veltaro
