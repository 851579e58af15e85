/*
 * Runs the index store against a real directory: setup and its failures, adding, finding, deleting
 * and rewriting documents, and searching while documents are added. IndexBuilder keeps its state
 * for the whole process, so the fixture resets it around each test and points the configuration at
 * a fresh temporary directory. Apart from the tests of a missing setup, each test calls setup
 * before it uses the store. Results are read back through findDocuments, the reader's counts, the
 * captured log or the files in the directory.
 */
#include "base/ConfigReader.h"
#include "base/VeltaroError.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LuceneCall.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;

// The tests expect this line zero times in the log, so it has to stay in step with the wording the
// store logs.
const std::string kOptimizing = "Optimizing search indexes.";
// Compared in full with the error's text, so its spelling is part of what is checked.
const std::string kCheckSetup = "Should call IndexBuiler.setup() first to setup the indexes.";

// A document with the required fields only.
LessonDocument indexDocument(const std::string& profile, const std::string& item, const std::string& type,
                             const std::string& comment = "", const std::string& html = "<p>Some text</p>") {
    // The location is derived from the item, so item "44" lies at ".1.44", which some tests look
    // up. Comments are made by passing type "2" and a comment id; without one the id is an empty
    // string.
    return test::TestDocument{.profile = profile,
                              .item = item,
                              .type = type,
                              .location = ".1." + item,
                              .html = html,
                              .lastModified = "20240102120000",
                              .lastUpdateBy = std::nullopt,
                              .title = std::nullopt,
                              .commentId = comment,
                              .createdOn = "20240101120000"}
        .build();
}

// Items are numbered from 0 in profile 1, so two batches in one test repeat the same ids. Adding
// does not replace, and both copies stay in the index.
std::vector<LessonDocument> batch(int size) {
    std::vector<LessonDocument> documents;
    for (int i = 0; i < size; ++i) {
        documents.push_back(indexDocument("1", std::to_string(i), "1"));
    }
    return documents;
}

// Segments of a compound-file index: one .cfs file each.
int segmentCount(const fs::path& directory) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        count += entry.path().extension() == ".cfs" ? 1 : 0;
    }
    return count;
}

// numDocs counts the live documents, while maxDoc also counts deleted ones that still occupy a
// number. A maxDoc of 0 therefore says more than a numDocs of 0: no deleted document is left
// behind either.
struct Counts {
    int32_t numDocs;
    int32_t maxDoc;
};

Counts documentCounts() {
    // A new reader is opened for each call, so the counts show what has been committed by then and
    // not an earlier view.
    IndexReaderHandle reader = IndexBuilder::openReader();
    return LuceneCall::run([&] { return Counts{reader.reader().numDocs(), reader.reader().maxDoc()}; });
}

// Passes only if the action throws a VeltaroError with exactly this message. An exception of
// another type leaves the helper and fails the test. The checks here are not fatal, so a test goes
// on to its next expectation.
void expectMessage(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const VeltaroError& error) {
        EXPECT_EQ(error.what(), message);
    }
}

// Each test gets its own index directory and a store that has not been set up.
class IndexBuilderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Drops whatever an earlier test left in the store. The key is set again for each test,
        // which also undoes a test that removed it or pointed it elsewhere.
        IndexBuilder::resetForTests();
        ConfigReader::put("directory.search_index", dir.str());
    }
    // Runs before the fixture's members are destroyed, so the store is reset while its directory
    // still exists.
    void TearDown() override { IndexBuilder::resetForTests(); }

    test::TempDir dir{"veltaro-index"};
};

TEST_F(IndexBuilderTest, EveryOperationBeforeSetupFailsWithTheCheckSetupMessage) {
    EXPECT_FALSE(IndexBuilder::initialised());
    LessonDocument document = indexDocument("1", "1", "1");
    std::vector<LessonDocument> documents = batch(1);
    expectMessage([] { IndexBuilder::checkSetup(); }, kCheckSetup);
    expectMessage([&] { IndexBuilder::addDocument(document); }, kCheckSetup);
    expectMessage([&] { IndexBuilder::addDocuments(documents); }, kCheckSetup);
    expectMessage([] { IndexBuilder::deleteDocuments({{"profile_id", "1"}}); }, kCheckSetup);
    expectMessage([] { IndexBuilder::deleteDocumentNumbers({0}); }, kCheckSetup);
    expectMessage([] { IndexBuilder::findDocuments({{"profile_id", "1"}}); }, kCheckSetup);
    expectMessage([] { IndexBuilder::emptyIndexes(); }, kCheckSetup);
    expectMessage([] { IndexBuilder::openSearcher(); }, kCheckSetup);
    // The refused operations must not have written anything to the configured directory either.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(IndexBuilderTest, EmptyDirectoryGetsAnIndexThatSurvivesASecondSetup) {
    test::LogCapture log;
    IndexBuilder::setup();
    EXPECT_TRUE(IndexBuilder::initialised());
    EXPECT_TRUE(log.contains("INFO", "Validating index at [" + dir.str() + "]."));
    EXPECT_EQ(documentCounts().maxDoc, 0);
    EXPECT_TRUE(fs::exists(dir / "segments.gen"));
    // No write lock may remain once setup has returned, or the next writer could not open the
    // index.
    EXPECT_FALSE(fs::exists(dir / "write.lock"));

    LessonDocument document = indexDocument("4", "44", "1");
    IndexBuilder::addDocument(document);

    // A restart: the existing index is accepted, not recreated.
    IndexBuilder::resetForTests();
    IndexBuilder::setup();
    // Finding the document added before the reset is the proof that the second setup kept the
    // index.
    FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", "4"}, {"item_id", "44"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.lessonDocument(0).get("node_location"), ".1.44");
    // Looks for lock files under any name, this time after an addition, a restart and a search
    // whose result is still held.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find("lock"), std::string::npos) << entry.path();
    }
}

TEST_F(IndexBuilderTest, MissingConfigurationKeyFailsSetup) {
    // Putting an empty optional removes the key, so setup fails on the configuration before it has
    // a directory to look at.
    ConfigReader::put("directory.search_index", std::nullopt);
    expectMessage([] { IndexBuilder::setup(); },
                  "[directory.search_index] : No such configuration variable.");
    EXPECT_FALSE(IndexBuilder::initialised());
}

// Runs `action` as an unprivileged user when the tests run as root (root reads and writes any
// directory). Returns false when the identity cannot be changed.
bool asUnprivileged(const std::function<void()>& action) {
    if (::geteuid() != 0) {
        action();
        return true;
    }
    // Only the effective user changes. The real user stays root, which is what allows the switch
    // back below.
    if (::seteuid(65534) != 0) {
        return false;
    }
    try {
        action();
    } catch (...) {
        // The identity is restored before the exception travels on. If that fails the process
        // ends, since all later tests would otherwise run as the wrong user.
        if (::seteuid(0) != 0) {
            std::abort();
        }
        throw;
    }
    if (::seteuid(0) != 0) {
        std::abort();
    }
    return true;
}

TEST_F(IndexBuilderTest, DirectoryFailuresStopSetupInOrder) {
    const fs::path missing = dir / "missing";
    ConfigReader::put("directory.search_index", missing.string());
    expectMessage([] { IndexBuilder::setup(); },
                  "Index directory does not exist. Please make sure that [" + missing.string() + "] exists.");
    EXPECT_FALSE(fs::exists(missing));  // never created by the server

    ::chmod(dir.str().c_str(), 0755);
    // Both directories lie under the fixture's directory, which was just opened to mode 0755 so
    // that the unprivileged user can reach them.
    const fs::path unreadable = dir / "unreadable";
    const fs::path unwritable = dir / "unwritable";
    fs::create_directory(unreadable);
    fs::create_directory(unwritable);
    ::chmod(unreadable.c_str(), 0333);
    ::chmod(unwritable.c_str(), 0555);

    // Each directory fails one check only. Mode 0333 takes away reading but leaves writing and
    // entering; mode 0555 takes away writing but leaves reading and entering.
    const struct {
        fs::path path;
        std::string message;
    } cases[] = {{unreadable, "Index directory should be readable."},
                 {unwritable, "Index directory should be writable."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        ConfigReader::put("directory.search_index", c.path.string());
        std::string message;
        // The error is caught inside the action, so the expectations run after the identity has
        // been restored. If setup succeeds, the message stays empty and the comparison below
        // fails.
        const bool ran = asUnprivileged([&] {
            try {
                IndexBuilder::setup();
            } catch (const VeltaroError& error) {
                message = error.what();
            }
        });
        if (!ran) {
            // Skipping ends the whole test, so the remaining case is not tried.
            GTEST_SKIP() << "cannot drop root privileges to test directory permissions";
        }
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(IndexBuilder::initialised());
    }
    ::chmod(unreadable.c_str(), 0755);
}

TEST_F(IndexBuilderTest, SingleAdditionsNeverOptimizeTheMergePolicyKeepsSegmentsFew) {
    // An index from before the start, so that the additions merge into existing segments.
    IndexBuilder::setup();
    std::vector<LessonDocument> earlier = batch(15);
    IndexBuilder::addDocuments(earlier);
    IndexBuilder::resetForTests();
    IndexBuilder::setup();
    // The count belongs to the running store and not to the index on disk: after a reset and a new
    // setup it starts at 0, although 15 documents are present.
    ASSERT_EQ(IndexBuilder::changeCount(), 0);

    test::LogCapture log;
    for (int i = 1; i <= 250; ++i) {
        LessonDocument document = indexDocument("1", std::to_string(i), "1");
        IndexBuilder::addDocument(document);
    }
    EXPECT_EQ(IndexBuilder::changeCount(), 250);
    EXPECT_EQ(log.count("INFO", kOptimizing), 0u);
    // Each addition commits a segment of its own; merges of ten at a time keep at most nine
    // per size class (1, 10, 100 documents), never one per addition and never one for all.
    EXPECT_GT(segmentCount(dir.path()), 1);
    // Nine segments in each of the three size classes give 27.
    EXPECT_LE(segmentCount(dir.path()), 27);
    // 15 earlier documents and 250 new ones. Items 1 to 14 are in both groups and are counted
    // twice, because an addition does not look for an existing document.
    EXPECT_EQ(documentCounts().numDocs, 265);
}

TEST_F(IndexBuilderTest, BatchesAreCountedTwicePerDocumentAndNeverOptimize) {
    IndexBuilder::setup();
    test::LogCapture log;
    std::vector<LessonDocument> fifty = batch(50);
    IndexBuilder::addDocuments(fifty);
    // Two for each document: 50 give 100, and the 51 below add 102 to make 202. A document added
    // singly counts once.
    EXPECT_EQ(IndexBuilder::changeCount(), 100);
    std::vector<LessonDocument> fiftyOne = batch(51);
    IndexBuilder::addDocuments(fiftyOne);
    EXPECT_EQ(IndexBuilder::changeCount(), 202);
    EXPECT_EQ(log.count("INFO", kOptimizing), 0u);
    EXPECT_GT(segmentCount(dir.path()), 1);
    // 50 and 51 documents, with items 0 to 49 present twice.
    EXPECT_EQ(documentCounts().numDocs, 101);
}

TEST_F(IndexBuilderTest, BatchWithAnIncompleteDocumentFailsNamingTheField) {
    IndexBuilder::setup();
    std::vector<LessonDocument> documents = batch(3);
    // The gap is in the second of three documents, so a batch written one by one would already
    // have stored the first when the error came.
    documents[1].removeField("category_ids");
    expectMessage([&] { IndexBuilder::addDocuments(documents); },
                  "The field name [category_ids] is required and does not exist in this doc.");
    EXPECT_EQ(documentCounts().maxDoc, 0);  // the complete first document did not get in either
    // Read after the failed batch, so the check below covers the single addition alone.
    const int countBefore = IndexBuilder::changeCount();
    LessonDocument single = indexDocument("1", "9", "1");
    single.removeField("item_type");
    expectMessage([&] { IndexBuilder::addDocument(single); },
                  "The field name [item_type] is required and does not exist in this doc.");
    EXPECT_EQ(IndexBuilder::changeCount(), countBefore);
    // maxDoc would also reveal a document that had been written and then deleted again.
    EXPECT_EQ(documentCounts().maxDoc, 0);
}

TEST_F(IndexBuilderTest, DeleteByTermsLessonOnlyOrLessonWithItsComments) {
    IndexBuilder::setup();
    std::vector<LessonDocument> documents;
    documents.push_back(indexDocument("7", "123", "1"));
    documents.push_back(indexDocument("7", "123", "2", "900"));
    documents.push_back(indexDocument("7", "123", "2", "901"));
    documents.push_back(indexDocument("7", "124", "1"));
    // Shows that the item id alone does not identify a lesson: the deletions below must leave this
    // document in place.
    documents.push_back(indexDocument("8", "123", "1"));  // same lesson id, other profile
    IndexBuilder::addDocuments(documents);
    const int countBefore = IndexBuilder::changeCount();

    // An empty list of terms is refused; it is not taken to match every document.
    expectMessage([] { IndexBuilder::deleteDocuments({}); }, "At least one term must be passed");
    expectMessage([] { IndexBuilder::findDocuments({}); }, "At least one term must be passed");
    // Terms that match nothing are no error, and the number of deleted documents is 0.
    EXPECT_EQ(IndexBuilder::deleteDocuments({{"profile_id", "7"}, {"item_id", "999"}}), 0);

    // A document must match all the terms. Profile 7 and item 123 fit three documents, and the
    // type narrows them to the lesson, so its two comments stay.
    EXPECT_EQ(IndexBuilder::deleteDocuments({{"profile_id", "7"}, {"item_id", "123"}, {"item_type", "1"}}),
              1);
    FoundDocuments comments = IndexBuilder::findDocuments({{"profile_id", "7"}, {"item_id", "123"}});
    ASSERT_EQ(comments.size(), 2u);
    EXPECT_EQ(comments.lessonDocument(0).get("item_type"), "2");
    comments.release();

    EXPECT_EQ(IndexBuilder::deleteDocuments({{"profile_id", "7"}, {"comment_id", "901"}}), 1);
    EXPECT_EQ(IndexBuilder::deleteDocuments({{"profile_id", "7"}, {"item_id", "123"}}), 1);
    // Of the five documents three are gone, one by each deletion. What remains is item 124 of
    // profile 7 and item 123 of profile 8.
    EXPECT_EQ(documentCounts().numDocs, 2);
    EXPECT_EQ(IndexBuilder::findDocuments({{"profile_id", "8"}, {"item_id", "123"}}).size(), 1u);
    EXPECT_EQ(IndexBuilder::changeCount(), countBefore);  // deletions are not counted
}

TEST_F(IndexBuilderTest, FoundDocumentsCanBeRewrittenByNumber) {
    IndexBuilder::setup();
    std::vector<LessonDocument> documents;
    documents.push_back(indexDocument("3", "30", "1"));
    documents.push_back(indexDocument("3", "30", "2", "31"));
    documents.push_back(indexDocument("3", "32", "1"));
    IndexBuilder::addDocuments(documents);

    FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", "3"}, {"item_id", "30"}});
    ASSERT_EQ(found.size(), 2u);
    std::vector<int32_t> numbers;
    std::vector<LessonDocument> changed;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // Numbers and copies are collected in the same pass, while the result is held; both are
        // used after its release.
        numbers.push_back(found.number(i));
        changed.push_back(found.lessonDocument(i));
        changed.back().setField("node_location", ".1.9.30");
    }
    found.release();
    // The deletion comes before the addition because Lucene's document numbers hold only for the
    // index as it was read. Adding can merge segments, after which the numbers may stand for other
    // documents.
    IndexBuilder::deleteDocumentNumbers(numbers);
    IndexBuilder::addDocuments(changed);

    // The lesson and its comment shared this location, so no match means that both old copies are
    // gone and not just one.
    EXPECT_EQ(IndexBuilder::findDocuments({{"node_location", ".1.30"}}).size(), 0u);
    FoundDocuments moved = IndexBuilder::findDocuments({{"node_location", ".1.9.30"}});
    ASSERT_EQ(moved.size(), 2u);
    // The untouched fields kept their values and their index modes.
    EXPECT_EQ(IndexBuilder::findDocuments({{"contents", "text"}, {"item_id", "30"}}).size(), 2u);
    // Two deleted and two added again leaves three, so the rewrite neither lost nor doubled a
    // document.
    EXPECT_EQ(documentCounts().numDocs, 3);
}

// A delete that fails part of the way commits nothing: the documents it had already marked
// stay in the index.
TEST_F(IndexBuilderTest, FailedDeleteLeavesTheIndexAtItsLastCommit) {
    IndexBuilder::setup();
    std::vector<LessonDocument> documents = batch(3);
    IndexBuilder::addDocuments(documents);
    // The index holds three documents, so 0 and 1 are valid numbers and the failure comes at the
    // last one.
    EXPECT_THROW(IndexBuilder::deleteDocumentNumbers({0, 1, 99999}), VeltaroError);
    EXPECT_EQ(documentCounts().numDocs, 3);
    // The store still works after the failure. Had the mark on document 1 survived it, this
    // deletion would leave one document and not two.
    IndexBuilder::deleteDocumentNumbers({0});
    EXPECT_EQ(documentCounts().numDocs, 2);
}

TEST_F(IndexBuilderTest, EmptyIndexesRemovesEveryProfile) {
    IndexBuilder::setup();
    std::vector<LessonDocument> documents;
    for (const char* profile : {"1", "2", "3"}) {
        documents.push_back(indexDocument(profile, "10", "1"));
        documents.push_back(indexDocument(profile, "10", "2", "11"));
    }
    IndexBuilder::addDocuments(documents);
    const int countBefore = IndexBuilder::changeCount();

    test::LogCapture log;
    IndexBuilder::emptyIndexes();
    EXPECT_TRUE(log.contains("INFO", "Emptying the search indexes at [" + dir.str() + "]."));
    const Counts counts = documentCounts();
    EXPECT_EQ(counts.numDocs, 0);
    // The documents are really gone and not just marked as deleted, in which case maxDoc would
    // still be 6.
    EXPECT_EQ(counts.maxDoc, 0);
    for (const char* profile : {"1", "2", "3"}) {
        EXPECT_EQ(IndexBuilder::findDocuments({{"profile_id", profile}}).size(), 0u) << profile;
    }
    // Emptying the index, like deleting from it, leaves the count of changes alone.
    EXPECT_EQ(IndexBuilder::changeCount(), countBefore);
    EXPECT_TRUE(fs::exists(dir / "segments.gen"));

    // The emptied index takes new documents at once, without another setup.
    LessonDocument again = indexDocument("2", "12", "1");
    IndexBuilder::addDocument(again);
    EXPECT_EQ(IndexBuilder::findDocuments({{"profile_id", "2"}}).size(), 1u);
}

TEST_F(IndexBuilderTest, LongFieldIsIndexedUpToTenThousandTerms) {
    IndexBuilder::setup();
    std::string html = "<p>";
    for (int i = 0; i < 12000; ++i) {
        // Each word is a different term, so a search for one word tells whether that position of
        // the field was indexed.
        html += "w" + std::to_string(i) + " ";
    }
    html += "</p>";
    LessonDocument document = indexDocument("5", "50", "1", "", html);
    IndexBuilder::addDocument(document);
    // Counting starts at w0, so w9999 is the ten-thousandth term and the last one indexed, and
    // w10000 is the first one dropped. The addition itself succeeds; the rest of the field is left
    // out without an error.
    EXPECT_EQ(IndexBuilder::findDocuments({{"contents", "w9999"}}).size(), 1u);
    EXPECT_EQ(IndexBuilder::findDocuments({{"contents", "w10000"}}).size(), 0u);
}

TEST_F(IndexBuilderTest, SearchersOpenWhileDocumentsAreAdded) {
    IndexBuilder::setup();
    // Both are shared between the threads, hence atomic. The searchers hold references to them, so
    // they must outlive the threads, which the joins below ensure.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 3; ++t) {
        searchers.emplace_back([&] {
            while (!done) {
                try {
                    // Finding no documents is not a failure, since a searcher may run before the
                    // first addition. What counts is that each search succeeds and that each
                    // document it returns can be read and belongs to the profile.
                    FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", "6"}});
                    for (std::size_t i = 0; i < found.size(); ++i) {
                        if (found.lessonDocument(i).get("profile_id") != "6") {
                            ++failures;
                        }
                    }
                } catch (const VeltaroError&) {
                    // Counted here because an exception that left a thread's function would end
                    // the whole process.
                    ++failures;
                }
            }
        });
    }
    for (int i = 0; i < 120; ++i) {
        LessonDocument document = indexDocument("6", std::to_string(i), "1");
        IndexBuilder::addDocument(document);
    }
    // Set only after the last addition, so the searchers run through all 120 of them. They must
    // then be joined before the failures are read, and before the vector is destroyed, since
    // destroying a thread that is still joinable ends the process.
    done = true;
    for (auto& thread : searchers) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(IndexBuilder::findDocuments({{"profile_id", "6"}}).size(), 120u);
}

}  // namespace
}  // namespace veltaro
