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

#include <CLucene.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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
    void TearDown() override {
        IndexBuilder::resetForTests();
        std::error_code ignored;
        fs::remove_all(dir.str() + ".rebuild", ignored);
    }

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
    EXPECT_FALSE(fs::exists(dir.str() + ".rebuild"));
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
    EXPECT_FALSE(fs::exists(dir.str() + ".rebuild"));  // the scratch index is taken away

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
                    LessonSearch search(t % 2 ? "rebuil* AND lesson" : "rebuilding");
                    std::ostringstream out;
                    LessonSearch::Page page;
                    search.write(out, {}, {{"1", true}}, page);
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
