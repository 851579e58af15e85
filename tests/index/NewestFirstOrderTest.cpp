#include "base/WideText.h"
#include "index/CurrentSearcher.h"
#include "index/IndexBuilder.h"
#include "index/IndexSnapshot.h"
#include "index/LessonDocument.h"
#include "index/LessonSearch.h"
#include "index/LuceneCall.h"
#include "index/PageHits.h"
#include "index/SnapshotLease.h"
#include "index/VeltaroAnalyzer.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Newest-first pages of the server's search against the library's own sorted search
// (last_modified as text, reversed, then document number) on a reader opened for that search:
// many lessons of the same time in several segments, lessons without a time, every page of
// several sizes, every reader of a snapshot, and a commit of newer lessons between two searches.

namespace veltaro {
namespace {

constexpr const char* kWord = "ordered";

struct Answer {
    std::int64_t total = 0;
    std::vector<std::string> items;  // item_id of each hit of the page, in order
    bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& answer, std::ostream* out) {
    *out << "total " << answer.total << ": " << testing::PrintToString(answer.items);
}

// Page `number` of `size` hits of kWord by the library's sorted search on `reader`.
Answer libraryPage(lucene::index::IndexReader& reader, int number, int size) {
    return LuceneCall::run([&] {
        lucene::search::IndexSearcher searcher(&reader);
        VeltaroAnalyzer analyzer;
        lucene::queryParser::QueryParser parser(_T("contents"), &analyzer);
        const std::wstring wide = WideText::fromUtf8(kWord);
        std::unique_ptr<lucene::search::Query> query(parser.parse(wide.c_str()));
        lucene::search::SortField* fields[] = {
            _CLNEW lucene::search::SortField(_T("last_modified"), lucene::search::SortField::STRING, true),
            _CLNEW lucene::search::SortField(nullptr, lucene::search::SortField::DOC, false), nullptr};
        lucene::search::Sort sort(fields);  // owns the fields
        std::unique_ptr<lucene::search::Hits> hits(searcher.search(query.get(), &sort));
        Answer answer;
        answer.total = hits->length();
        const std::int64_t end =
            std::min<std::int64_t>(answer.total, static_cast<std::int64_t>(number) * size);
        for (std::int64_t at = static_cast<std::int64_t>(number - 1) * size; at < end; ++at) {
            answer.items.push_back(WideText::toUtf8(hits->doc(static_cast<int32_t>(at)).get(_T("item_id"))));
        }
        searcher.close();
        return answer;
    });
}

// The same page of a reader opened for this search alone.
Answer freshLibraryPage(int number, int size) {
    IndexReaderHandle reader = IndexBuilder::openReader();
    Answer answer = libraryPage(reader.reader(), number, size);
    reader.close();
    return answer;
}

// The same page as the server's search writes it on `snapshot`, read back from its record lines.
Answer serverPage(std::shared_ptr<IndexSnapshot> snapshot, int number, int size) {
    LessonSearch::Page page;
    page.number = number;
    page.size = size;
    page.newestFirst = true;
    LessonSearch search({kWord, {}, page}, std::move(snapshot));
    std::ostringstream body;
    Answer answer;
    answer.total = search.write(body, {{"3", true}});
    std::istringstream lines(body.str());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("1#", 0) == 0) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 3; ++i) {
                std::getline(fields, field, '#');
            }
            answer.items.push_back(field);
        }
    }
    return answer;
}

LessonDocument lesson(int item, const std::string& modified) {
    return test::TestDocument{"3",
                              std::to_string(item),
                              "1",
                              ".1." + std::to_string(item),
                              "<p>" + std::string(kWord) + " lesson " + std::to_string(item) + "</p>",
                              modified}
        .build();
}

class NewestFirstOrderTest : public ::testing::Test {
  protected:
    // Several commits, so several segments: in each, lessons of three times shared with the
    // other commits and lessons of times of their own, older and newer than the shared ones,
    // added out of time order; then, in a commit of its own, lessons without a time.
    static void SetUpTestSuite() {
        indexDir = new test::TempDir("newest-first-order");
        test::openIndexAt(indexDir->path());
        const std::vector<std::string> shared = {"20230101000000", "20230601000000", "20221231235959"};
        int item = 1000;
        for (int commit = 0; commit < 4; ++commit) {
            std::vector<LessonDocument> documents;
            for (int i = 0; i < 15; ++i) {
                documents.push_back(lesson(item++, shared[(i * 7 + commit) % shared.size()]));
            }
            for (int i = 0; i < 3; ++i) {
                const int day = 10 + ((i * 11 + commit * 5) % 17);
                documents.push_back(
                    lesson(item++, (i % 2 == 0 ? "202401" : "202201") + std::to_string(day) + "120000"));
            }
            // A lesson without the word, which no page may show.
            LessonDocument other =
                test::TestDocument{"3", std::to_string(item++), "1", ".1.9", "<p>apart</p>", "20250101000000"}
                    .build();
            documents.push_back(std::move(other));
            IndexBuilder::addDocuments(documents);
            // The server never writes a lesson without a time; another program's writer can (one
            // that writes no term vectors either).
            VeltaroAnalyzer analyzer;
            lucene::index::IndexWriter writer(IndexBuilder::directory(), &analyzer, false, false);
            for (int i = 0; i < 2; ++i) {
                LessonDocument timed = lesson(item++, "20230101000000");
                std::unique_ptr<lucene::document::Document> untimed = test::withoutTermVector(timed);
                untimed->removeField(_T("last_modified"));
                writer.addDocument(untimed.get());
            }
            writer.close();
        }
    }
    static void TearDownTestSuite() {
        delete indexDir;
        indexDir = nullptr;
    }

    static test::TempDir* indexDir;
};

test::TempDir* NewestFirstOrderTest::indexDir = nullptr;

// Every page of several sizes, the first pages, the pages past ten and one past the last hit.
TEST_F(NewestFirstOrderTest, EveryPageIsTheLibrarysSortedOrder) {
    std::shared_ptr<IndexSnapshot> snapshot = CurrentSearcher::acquire();
    for (int size : {1, 7, 10, 25, 100}) {
        const Answer whole = freshLibraryPage(1, 1000);
        ASSERT_EQ(whole.total, 80);
        const int pages = static_cast<int>((whole.total + size - 1) / size) + 1;
        for (int number = 1; number <= pages; ++number) {
            EXPECT_EQ(serverPage(snapshot, number, size), freshLibraryPage(number, size))
                << "page " << number << " of " << size;
        }
    }
}

// Each search while others hold the snapshot's readers is lent another reader, with sort data
// of its own.
TEST_F(NewestFirstOrderTest, EveryReaderOfASnapshotRanksByItsOwnOrder) {
    std::shared_ptr<IndexSnapshot> snapshot = CurrentSearcher::acquire();
    const Answer expected = freshLibraryPage(3, 10);
    std::vector<std::unique_ptr<SnapshotLease>> held;
    for (std::size_t readers = 1; readers <= 4; ++readers) {
        EXPECT_EQ(serverPage(snapshot, 3, 10), expected) << readers << " readers";
        EXPECT_EQ(snapshot->readerCount(), readers);
        held.push_back(std::make_unique<SnapshotLease>(snapshot));
    }
}

// A search that holds the snapshot of the older commit keeps that commit's order; the next
// search sees the newer lessons first and the removed one nowhere.
TEST_F(NewestFirstOrderTest, ACommitBetweenTwoSearchesGivesEachItsCommitsOrder) {
    std::shared_ptr<IndexSnapshot> before = CurrentSearcher::acquire();
    IndexReaderHandle beforeReader = IndexBuilder::openReader();
    std::vector<LessonDocument> newer;
    newer.push_back(lesson(2000, "20260101000000"));
    newer.push_back(lesson(2001, "20260101000000"));
    newer.push_back(lesson(2002, "20250101000000"));
    IndexBuilder::addDocuments(newer);
    IndexBuilder::deleteDocuments({{"item_id", "1003"}});
    std::shared_ptr<IndexSnapshot> after = CurrentSearcher::acquire();
    ASSERT_NE(after, before);
    for (int number : {1, 2, 8}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(serverPage(before, number, 10), libraryPage(beforeReader.reader(), number, 10));
        EXPECT_EQ(serverPage(after, number, 10), freshLibraryPage(number, 10));
    }
    beforeReader.close();
    const Answer first = serverPage(after, 1, 3);
    EXPECT_EQ(first.items, (std::vector<std::string>{"2000", "2001", "2002"}));
    EXPECT_EQ(first.total, 82);
}

}  // namespace
}  // namespace veltaro
