// Rebuilds on several threads give the index a one-thread rebuild gives: the same stored
// documents in the same order, and the same answers, ties included, for a set of searches by
// relevance and newest first. The pages of a search, ranked only up to the end of the page, are
// the library's growing hit list's for the same positions.
#include "base/ConfigReader.h"
#include "base/WideText.h"
#include "index/CurrentSearcher.h"
#include "index/IndexBuilder.h"
#include "index/IndexReaderHandle.h"
#include "index/IndexRebuild.h"
#include "index/ItemDocuments.h"
#include "index/LessonDocument.h"
#include "index/LessonSearch.h"
#include "index/LuceneCall.h"
#include "index/MergedCommit.h"
#include "index/PageHits.h"
#include "index/RebuildPart.h"
#include "index/VeltaroAnalyzer.h"
#include "support/ProfileIndex.h"
#include "support/ReferencePages.h"
#include "support/TempDir.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> pages(std::size_t count) {
    std::vector<std::string> texts;
    for (const auto& path : test::referencePages(count)) {
        texts.push_back(test::readFile(path));
    }
    return texts;
}

// The lessons of profile 3 as batches of `perBatch` pages, converted where the batch runs; few
// distinct times, so that newest first has many ties, and every tenth page twice (ties in
// relevance).
void rebuild(const std::vector<std::string>& html, std::size_t threads, std::size_t perBatch,
             std::size_t partBytes) {
    IndexRebuild rebuild(IndexRebuild::kRamBufferMb, threads, partBytes);
    rebuild.deleteProfile("3");
    for (std::size_t at = 0; at < html.size(); at += perBatch) {
        const std::size_t end = std::min(html.size(), at + perBatch);
        std::size_t bytes = 0;
        for (std::size_t page = at; page < end; ++page) {
            bytes += html[page].size();
        }
        rebuild.addBatch(
            [&html, at, end](RebuildPart& part) {
                for (std::size_t page = at; page < end; ++page) {
                    const std::string id = std::to_string(1000 + page);
                    const std::string time = std::to_string(20230101000000 + (page % 7) * 100);
                    const std::string& body = page % 10 == 0 ? html[page / 10] : html[page];
                    LessonDocument document =
                        ItemDocuments::lesson({"3", id, "ann", "bob", "Page " + std::to_string(page % 13),
                                               body, "20200101000000", time, ".1." + id, "0"});
                    part.add(document);
                }
            },
            bytes);
    }
    rebuild.commit();
}

const char* const kQueries[] = {"python", "module",          "function AND class", "data*",
                                "the",    "\"file object\"", "list OR dict",       "os.path",
                                "str~",   "zipfile",         "thread* AND lock",   "page"};

std::string answers() {
    std::string all;
    for (const char* text : kQueries) {
        for (bool newestFirst : {false, true}) {
            for (int number : {1, 2, 7}) {
                LessonSearch::Parameters parameters{text, {}, {}};
                parameters.page.number = number;
                parameters.page.size = number == 7 ? 25 : 10;
                parameters.page.newestFirst = newestFirst;
                std::ostringstream body;
                LessonSearch search(parameters);
                search.write(body, {{"3", true}});
                all += std::string(text) + (newestFirst ? " newest " : " relevance ") +
                       std::to_string(number) + "\n" + body.str();
            }
        }
    }
    return all;
}

class RebuildThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        html = pages(400);
        if (html.size() < 100) {
            FAIL() << test::kReferencePages
                   << " is missing: scripts/install-deps.sh test installs python3.11-doc";
        }
        IndexBuilder::resetForTests();
        ConfigReader::put("directory.search_index", dir.str());
        IndexBuilder::setup();
    }
    void TearDown() override { IndexBuilder::resetForTests(); }

    std::vector<std::string> html;
    test::TempDir dir{"veltaro-rebuild-threads"};
};

TEST_F(RebuildThreadsTest, SeveralThreadsGiveTheOneThreadIndexAndAnswers) {
    rebuild(html, 1, 50, IndexRebuild::kPartBytes);
    const std::vector<std::string> documents = test::documentsInIndexOrder();
    ASSERT_EQ(documents.size(), html.size());
    const std::string expected = answers();
    // Parts of a few batches each, so that the threads write many scratch indexes at once.
    for (std::size_t threads : {2u, 4u}) {
        SCOPED_TRACE(threads);
        rebuild(html, threads, 7, 256 * 1024);
        EXPECT_TRUE(test::documentsInIndexOrder() == documents);
        EXPECT_TRUE(answers() == expected);
    }
}

int ownCommits = 0;
void countCommit(MergedCommit::Step step) {
    ownCommits += step == MergedCommit::Step::CommitRenamed ? 1 : 0;
}

// The index's own merge in the switch-in writes the index the library's writer writes: the same
// files, byte for byte (the merged segment's compound file and the commit, but for the commit's
// version, which counts from the time each index was made), so the same stored
// documents and answers, over an index of several segments with the rebuilt profile's old
// documents and another profile's in it.
TEST_F(RebuildThreadsTest, TheOwnMergeWritesTheIndexOfTheLibrarysWriter) {
    const std::vector<std::string> some(html.begin(), html.begin() + 120);
    struct Result {
        std::vector<std::string> documents;
        std::string answers;
        std::map<std::string, std::string> files;
    };
    std::vector<Result> results;
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "own merge" : "library's merge");
        const fs::path index = dir / (own ? "own" : "library");
        fs::create_directories(index);
        IndexBuilder::resetForTests();
        ConfigReader::put("directory.search_index", index.string());
        IndexBuilder::setup();
        for (int round = 0; round < 4; ++round) {
            std::vector<LessonDocument> documents;
            for (int i = 0; i < 12; ++i) {
                const std::string id = std::to_string(round * 100 + i);
                documents.push_back(
                    ItemDocuments::lesson({i % 3 == 0 ? "4" : "3", id, "ann", "bob", "Old " + id,
                                           html[static_cast<std::size_t>(200 + round * 12 + i)],
                                           "20200101000000", "20220101000000", ".1." + id, "0"}));
            }
            IndexBuilder::addDocuments(documents);
        }
        IndexBuilder::deleteDocuments({{"profile_id", "4"}, {"item_id", "100"}});
        IndexRebuild::setOwnMerge(own);
        ownCommits = 0;
        MergedCommit::setStepHook(countCommit);
        rebuild(some, 3, 7, 256 * 1024);
        MergedCommit::setStepHook(nullptr);
        IndexRebuild::setOwnMerge(true);
        EXPECT_EQ(ownCommits, own ? 1 : 0);
        Result result{test::documentsInIndexOrder(), answers(), {}};
        for (const fs::directory_entry& entry : fs::directory_iterator(index)) {
            result.files[entry.path().filename().string()] =
                entry.is_regular_file() ? test::readFile(entry.path()) : "(a folder)";
        }
        results.push_back(std::move(result));
    }
    EXPECT_EQ(results[0].documents.size(), results[1].documents.size());
    EXPECT_TRUE(results[1].documents == results[0].documents);
    EXPECT_TRUE(results[1].answers == results[0].answers);
    std::vector<std::string> names[2];
    for (int at = 0; at < 2; ++at) {
        for (const auto& [name, bytes] : results[static_cast<std::size_t>(at)].files) {
            names[at].push_back(name);
        }
    }
    ASSERT_EQ(names[1], names[0]);
    for (const auto& [name, bytes] : results[0].files) {
        std::string ours = results[1].files.at(name);
        std::string theirs = bytes;
        if (name.rfind("segments_", 0) == 0 && ours.size() > 12 && theirs.size() > 12) {
            // The commit's version counts from the time the index was made: the two indexes
            // were made apart.
            ours.replace(4, 8, 8, '\0');
            theirs.replace(4, 8, 8, '\0');
        }
        EXPECT_TRUE(ours == theirs) << name;
    }
}

// The pages of a search against the library's growing hit list, for many positions, by
// relevance (ties by document number) and newest first (few distinct times: many ties).
TEST_F(RebuildThreadsTest, PagesAreTheHitListsPositions) {
    rebuild(html, 4, 7, 256 * 1024);
    IndexReaderHandle reader = IndexBuilder::openReader();
    LuceneCall::run([&] {
        lucene::search::IndexSearcher searcher(&reader.reader());
        for (const char* text : kQueries) {
            SCOPED_TRACE(text);
            VeltaroAnalyzer analyzer;
            lucene::queryParser::QueryParser parser(_T("contents"), &analyzer);
            const std::wstring wide = WideText::fromUtf8(text);
            std::unique_ptr<lucene::search::Query> query(parser.parse(wide.c_str()));
            for (bool newestFirst : {false, true}) {
                std::unique_ptr<lucene::search::Sort> sort;
                if (newestFirst) {
                    lucene::search::SortField* fields[] = {
                        _CLNEW lucene::search::SortField(_T("last_modified"),
                                                         lucene::search::SortField::STRING, true),
                        _CLNEW lucene::search::SortField(nullptr, lucene::search::SortField::DOC, false),
                        nullptr};
                    sort = std::make_unique<lucene::search::Sort>(fields);
                }
                std::unique_ptr<lucene::search::Hits> hits(sort ? searcher.search(query.get(), sort.get())
                                                                : searcher.search(query.get()));
                const std::int64_t total = hits->length();
                for (std::int64_t first : {0, 1, 9, 10, 49, 99, 150, 399}) {
                    for (std::int64_t size : {1, 10, 100}) {
                        const PageHits page =
                            newestFirst ? PageHits::newestFirst(searcher, *query,
                                                                PageHits::newestFirstOrder(reader.reader()),
                                                                first, first + size)
                                        : PageHits::byRelevance(searcher, *query, first, first + size);
                        EXPECT_EQ(page.total, total);
                        std::vector<int32_t> expected;
                        for (std::int64_t at = first; at < std::min(total, first + size); ++at) {
                            expected.push_back(hits->id(static_cast<int32_t>(at)));
                        }
                        EXPECT_EQ(page.numbers, expected)
                            << first << "+" << size << (newestFirst ? " newest" : "");
                    }
                }
            }
        }
        searcher.close();
    });
    reader.close();
}

// Documents per second of a whole rebuild at 1, 2, 4 and 8 threads, for the record (run by
// hand with --gtest_also_run_disabled_tests; timing is not asserted).
TEST_F(RebuildThreadsTest, DISABLED_Throughput) {
    std::vector<std::string> corpus;
    while (corpus.size() < 4000) {
        corpus.insert(corpus.end(), html.begin(), html.end());
    }
    for (std::size_t threads : {1u, 2u, 4u, 8u}) {
        const auto start = std::chrono::steady_clock::now();
        rebuild(corpus, threads, 500, IndexRebuild::kPartBytes);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << threads << " threads: " << corpus.size() << " documents in " << seconds << " s, "
                  << corpus.size() / seconds << " documents/s\n";
    }
}

}  // namespace
}  // namespace veltaro
