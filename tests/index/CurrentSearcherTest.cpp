#include "index/CurrentSearcher.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LessonSearch.h"
#include "index/SnapshotLease.h"
#include "index/VeltaroAnalyzer.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The shared searcher's lifecycle on a real index: one snapshot per commit, replaced after
// the store's own commits and after changes it was not told about, the old one kept by the
// searches that hold it.

namespace veltaro {
namespace {

LessonDocument lesson(const std::string& item) {
    return test::TestDocument{"3", item, "1", ".1." + item, "snapshot lesson"}.build();
}

class CurrentSearcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        indexDir_ = std::make_unique<test::TempDir>("current-searcher");
        test::openIndexAt(indexDir_->path());
    }

    static int documents(IndexSnapshot& snapshot) { return snapshot.reader().numDocs(); }

    std::unique_ptr<test::TempDir> indexDir_;
};

TEST_F(CurrentSearcherTest, SearchesShareOneSnapshotUntilTheStoreCommits) {
    std::shared_ptr<IndexSnapshot> first = CurrentSearcher::acquire();
    EXPECT_EQ(CurrentSearcher::acquire(), first);
    EXPECT_EQ(documents(*first), 0);

    LessonDocument document = lesson("11");
    IndexBuilder::addDocument(document);
    std::shared_ptr<IndexSnapshot> second = CurrentSearcher::acquire();
    EXPECT_NE(second, first);
    EXPECT_EQ(documents(*second), 1);
    // The search still holding the old snapshot reads it as it was.
    EXPECT_EQ(documents(*first), 0);
    EXPECT_EQ(CurrentSearcher::acquire(), second);

    IndexBuilder::deleteDocuments({{"item_id", "11"}});
    EXPECT_EQ(documents(*CurrentSearcher::acquire()), 0);
}

TEST_F(CurrentSearcherTest, OldSnapshotClosesWithItsLastSearch) {
    std::weak_ptr<IndexSnapshot> old = CurrentSearcher::acquire();
    LessonDocument document = lesson("12");
    IndexBuilder::addDocument(document);
    std::shared_ptr<IndexSnapshot> held = CurrentSearcher::acquire();
    EXPECT_TRUE(old.expired());
    std::weak_ptr<IndexSnapshot> current = held;
    held.reset();
    // The current one stays open for the next search.
    EXPECT_FALSE(current.expired());
}

TEST_F(CurrentSearcherTest, ChangesTheStoreWasNotToldAboutAreSeenByTheVersionOnDisk) {
    std::shared_ptr<IndexSnapshot> before = CurrentSearcher::acquire();
    {
        // A writer of its own on the shared directory, as another program would write: no
        // commit is announced.
        VeltaroAnalyzer analyzer;
        lucene::index::IndexWriter writer(IndexBuilder::directory(), &analyzer, false, false);
        LessonDocument document = lesson("13");
        writer.addDocument(&document.getDocument());
        writer.close();
    }
    std::shared_ptr<IndexSnapshot> after = CurrentSearcher::acquire();
    EXPECT_NE(after, before);
    EXPECT_EQ(documents(*after), 1);
    EXPECT_GT(after->version(), before->version());
}

// A search whose commit's files turn out cut short ("read past EOF", as a search can meet
// right after a commit) is made once more on the newest commit instead of answering nothing.
TEST_F(CurrentSearcherTest, SearchThatReadsPastTheEndOfAFileIsMadeAgainOnTheNewestCommit) {
    // Lessons long enough that their stored texts lie beyond what the reader has buffered.
    std::vector<LessonDocument> first;
    for (int i = 0; i < 50; ++i) {
        test::TestDocument document{"3", std::to_string(100 + i), "1", ".1." + std::to_string(100 + i)};
        document.html = "<p>snapshot " + std::string(4000, 'x') + "</p>";
        first.push_back(document.build());
    }
    IndexBuilder::addDocuments(first);
    LessonSearch search({"snapshot", {}, {}});  // holds the snapshot of this commit
    IndexBuilder::emptyIndexes();
    LessonDocument second = lesson("15");
    IndexBuilder::addDocument(second);
    // The old commit's files are gone from the folder but still open in the held snapshot:
    // cut each of them short through the open descriptor.
    int cut = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(indexDir_->path(), 0) == 0 &&
            target.find("(deleted)") != std::string::npos) {
            const int fd = ::open(entry.path().c_str(), O_WRONLY);
            ASSERT_GE(fd, 0) << target;
            ASSERT_EQ(::ftruncate(fd, 0), 0);
            ::close(fd);
            ++cut;
        }
    }
    ASSERT_GT(cut, 0);
    std::ostringstream body;
    EXPECT_EQ(search.write(body, {{"3", true}}), 1);
    EXPECT_NE(body.str().find("#15#"), std::string::npos) << body.str();
}

std::string answer(std::shared_ptr<IndexSnapshot> snapshot) {
    LessonSearch search({"snapshot", {}, {}}, std::move(snapshot));
    std::ostringstream body;
    search.write(body, {{"3", true}});
    return body.str();
}

// Searches held at once each borrow a reader of their own, all of the snapshot's one commit;
// once the index has a newer commit, the old snapshot opens no more readers (a reader opened
// then would show the newer one) and its searches share those it has.
TEST_F(CurrentSearcherTest, SearchesHeldAtOnceBorrowReadersOfTheSnapshotsOwnCommit) {
    std::vector<LessonDocument> documents;
    for (int i = 0; i < 20; ++i) {
        documents.push_back(lesson(std::to_string(200 + i)));
    }
    IndexBuilder::addDocuments(documents);
    const std::string reference = answer(IndexSnapshot::open(IndexBuilder::directory(), 0));
    ASSERT_NE(reference.find("total:20"), std::string::npos) << reference;

    std::shared_ptr<IndexSnapshot> snapshot = CurrentSearcher::acquire();
    std::vector<std::unique_ptr<SnapshotLease>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<SnapshotLease>(snapshot));
    }
    EXPECT_EQ(snapshot->readerCount(), 3u);
    EXPECT_NE(&held[0]->reader(), &held[1]->reader());
    EXPECT_NE(&held[1]->reader(), &held[2]->reader());
    // A search made now gets a fourth reader, and the answer of the snapshot's first.
    EXPECT_EQ(answer(snapshot), reference);
    EXPECT_EQ(snapshot->readerCount(), 4u);
    // That search has given its reader back: the next one takes it.
    held.push_back(std::make_unique<SnapshotLease>(snapshot));
    EXPECT_EQ(snapshot->readerCount(), 4u);

    LessonDocument newer = lesson("299");
    IndexBuilder::addDocument(newer);
    held.push_back(std::make_unique<SnapshotLease>(snapshot));
    EXPECT_EQ(snapshot->readerCount(), 4u);
    EXPECT_EQ(held.back()->reader().numDocs(), 20);
    EXPECT_EQ(answer(snapshot), reference);
    EXPECT_EQ(snapshot->readerCount(), 4u);
    // The snapshot of the newer commit has its own first reader.
    EXPECT_NE(answer(CurrentSearcher::acquire()).find("total:21"), std::string::npos);
}

// last_modified of every lesson record line of a newest-first page of "ordered", in order.
std::vector<std::string> newestFirstTimes() {
    LessonSearch::Parameters parameters{"ordered", {}, {}};
    parameters.page.newestFirst = true;
    LessonSearch search(parameters);
    std::ostringstream body;
    search.write(body, {{"3", true}});
    std::vector<std::string> times;
    std::istringstream lines(body.str());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("1#", 0) != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 6; ++i) {
            std::getline(fields, field, '#');
        }
        times.push_back(field);
    }
    return times;
}

// Every commit gets a snapshot of its own and the old one goes with its last search, so a
// new reader is often allocated where the last one was; its newest-first order must come
// from its own commit. Each round makes one lesson the newest (a delete and an add, two
// commits), every third round adds a lesson, so the index also grows.
TEST_F(CurrentSearcherTest, NewestFirstFollowsEveryCommit) {
    int lessons = 12;
    for (int item = 0; item < lessons; ++item) {
        LessonDocument document =
            test::TestDocument{"3", std::to_string(100 + item), "1", ".1.1", "ordered", "20200101000000"}
                .build();
        IndexBuilder::addDocument(document);
    }
    int wrong = 0;
    for (int round = 0; round < 150; ++round) {
        char time[16];
        std::snprintf(time, sizeof(time), "2021%010d", round);
        const std::string item = std::to_string(100 + (round * 7) % lessons);
        IndexBuilder::deleteDocuments({{"item_id", item}});
        LessonDocument newest = test::TestDocument{"3", item, "1", ".1.1", "ordered", time}.build();
        IndexBuilder::addDocument(newest);
        if (round % 3 == 0) {
            LessonDocument grown =
                test::TestDocument{
                    "3", std::to_string(100 + lessons), "1", ".1.1", "ordered", "20200101000000"}
                    .build();
            IndexBuilder::addDocument(grown);
            ++lessons;
        }
        const std::vector<std::string> times = newestFirstTimes();
        const bool inOrder =
            !times.empty() && times.front() == time && std::is_sorted(times.rbegin(), times.rend());
        if (!inOrder) {
            ++wrong;
        }
        EXPECT_TRUE(inOrder) << "round " << round << ": " << testing::PrintToString(times);
        if (wrong >= 3) {
            break;
        }
    }
}

}  // namespace
}  // namespace veltaro
