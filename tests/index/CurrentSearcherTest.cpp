#include "index/CurrentSearcher.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/VeltaroAnalyzer.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
}  // namespace veltaro
