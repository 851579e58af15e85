#include "base/ConfigReader.h"
#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/CurrentSearcher.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LuceneCall.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

// IndexBuilder::replaceDocuments: the old documents go and the new ones come in one commit.
// Searches running meanwhile see the one set or the other, never both or neither, and a
// write that fails leaves the last commit as it was.

namespace veltaro {
namespace {

using test::Fields;
using test::fieldsOf;

// Lesson 17 of profile 9 with comments 100-102 (contents "version N"), lesson 18 of profile 9,
// and lesson 17 of profile 10 with comment 200: the last two share a term with the first.
std::vector<LessonDocument> lesson17(const std::string& version, const std::string& padding = "") {
    std::vector<LessonDocument> documents;
    documents.push_back(
        test::TestDocument{"9", "17", "1", ".1.5.17", "<p>version " + version + padding + "</p>"}.build());
    for (const char* comment : {"100", "101", "102"}) {
        documents.push_back(test::TestDocument{.profile = "9",
                                               .item = "17",
                                               .type = "2",
                                               .location = ".1.5.17",
                                               .html = "<p>version " + version + padding + "</p>",
                                               .commentId = comment}
                                .build());
    }
    return documents;
}

const IndexBuilder::TermSet kLesson17{{"profile_id", "9"}, {"item_id", "17"}};

// Every stored document of the searcher's commit by "profile/item/type/comment".
std::map<std::string, Fields> everything(lucene::search::IndexSearcher& searcher) {
    return LuceneCall::run([&] {
        std::map<std::string, Fields> all;
        lucene::index::IndexReader* reader = searcher.getReader();
        for (int32_t number = 0; number < reader->maxDoc(); ++number) {
            if (reader->isDeleted(number)) {
                continue;
            }
            lucene::document::Document stored;
            reader->document(number, stored);
            Fields fields = fieldsOf(stored);
            std::string key = fields["profile_id"] + "/" + fields["item_id"] + "/" + fields["item_type"] +
                              "/" + (fields.count("comment_id") ? fields["comment_id"] : "");
            while (all.count(key)) {
                key += "#2";
            }
            all.emplace(key, std::move(fields));
        }
        return all;
    });
}

// What a commit made by the test must look like: the five untouched documents as they were,
// and lesson 17 of profile 9 with its three comments, all four of one version. Returns the
// version ("" when the commit is wrong, with the reason in `why`).
std::string versionOf(const std::map<std::string, Fields>& all, const std::map<std::string, Fields>& others,
                      std::string& why) {
    std::set<std::string> versions;
    std::size_t lesson = 0;
    for (const auto& [key, fields] : all) {
        if (key.rfind("9/17/", 0) == 0) {
            ++lesson;
            std::string contents = fields.at("contents");
            while (!contents.empty() && contents.back() == ' ') {
                contents.pop_back();
            }
            versions.insert(contents);
        } else if (others.count(key) == 0 || others.at(key) != fields) {
            why = "changed or doubled: " + key;
            return "";
        }
    }
    if (lesson != 4 || versions.size() != 1 || all.size() != 4 + others.size()) {
        why = std::to_string(lesson) + " documents of lesson 17 in " + std::to_string(versions.size()) +
              " versions, " + std::to_string(all.size()) + " in all";
        return "";
    }
    return *versions.begin();
}

class IndexReplaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = std::make_unique<test::TempDir>("index-replace");
        test::openIndexAt(directory_->path());
        std::vector<LessonDocument> first = lesson17("0");
        first.push_back(test::TestDocument{"9", "18", "1", ".1.5.18", "<p>other</p>"}.build());
        first.push_back(test::TestDocument{"10", "17", "1", ".1.17", "<p>other</p>"}.build());
        first.push_back(
            test::TestDocument{.profile = "10", .item = "17", .type = "2", .commentId = "200"}.build());
        IndexBuilder::addDocuments(first);
        IndexSearcherHandle searcher = IndexBuilder::openSearcher();
        for (auto& [key, fields] : everything(searcher.searcher())) {
            if (key.rfind("9/17/", 0) != 0) {
                others_.emplace(key, fields);
            }
        }
        searcher.close();
        ASSERT_EQ(others_.size(), 3u);
    }

    std::string current() {
        IndexSearcherHandle searcher = IndexBuilder::openSearcher();
        std::string why;
        std::string version = versionOf(everything(searcher.searcher()), others_, why);
        searcher.close();
        EXPECT_FALSE(version.empty()) << why;
        return version;
    }

    std::unique_ptr<test::TempDir> directory_;
    std::map<std::string, Fields> others_;
};

TEST_F(IndexReplaceTest, ReplacesWhatMatchesEveryTermAndKeepsWhatSharesOnlyOne) {
    const int count = IndexBuilder::changeCount();
    std::vector<LessonDocument> next = lesson17("1");
    EXPECT_EQ(IndexBuilder::replaceDocuments(kLesson17, next, 2), 4);
    EXPECT_EQ(current(), "version 1");
    EXPECT_EQ(IndexBuilder::changeCount(), count + 8);

    // The lesson alone (its type as a third term): its comments stay as they were.
    std::vector<LessonDocument> lessonOnly;
    lessonOnly.push_back(test::TestDocument{"9", "17", "1", ".1.5.17", "<p>version 1</p>"}.build());
    lessonOnly.front().setField("body_label", "Zebra");
    IndexBuilder::TermSet typed = kLesson17;
    typed.emplace_back("item_type", "1");
    EXPECT_EQ(IndexBuilder::replaceDocuments(typed, lessonOnly), 1);
    EXPECT_EQ(current(), "version 1");
    EXPECT_EQ(IndexBuilder::findDocuments({{"body_label", "zebra"}}).size(), 1u);

    // Nothing matching: the new documents are only added; nothing at all: no commit.
    std::vector<LessonDocument> none;
    EXPECT_EQ(IndexBuilder::replaceDocuments({{"item_id", "999"}}, none), 0);
    std::vector<LessonDocument> added;
    added.push_back(test::TestDocument{"9", "999", "1", ".1.999"}.build());
    EXPECT_EQ(IndexBuilder::replaceDocuments({{"item_id", "999"}}, added), 0);
    EXPECT_EQ(IndexBuilder::findDocuments({{"item_id", "999"}}).size(), 1u);
    // A document without a required field fails before the index is touched.
    std::vector<LessonDocument> incomplete;
    incomplete.emplace_back();
    EXPECT_THROW(IndexBuilder::replaceDocuments({{"item_id", "999"}}, incomplete), VeltaroError);
    EXPECT_EQ(IndexBuilder::findDocuments({{"item_id", "999"}}).size(), 1u);
    EXPECT_THROW(IndexBuilder::replaceDocuments({}, none), VeltaroError);
}

// Two replacements in one commit, one of which deletes by a term the other's documents carry
// (profile 9 has fewer documents than item 17): each document is there once, as given.
TEST_F(IndexReplaceTest, ABatchReplacesEachTermSetOnce) {
    std::vector<IndexBuilder::Replacement> batch(2);
    batch[0].terms = kLesson17;
    batch[0].documents = lesson17("3");
    batch[1].terms = {{"item_id", "18"}, {"profile_id", "9"}};
    batch[1].documents.push_back(test::TestDocument{"9", "18", "1", ".1.5.18", "<p>renewed</p>"}.build());
    EXPECT_EQ(IndexBuilder::replaceDocuments(batch), 5);
    IndexSearcherHandle searcher = IndexBuilder::openSearcher();
    std::map<std::string, Fields> all = everything(searcher.searcher());
    searcher.close();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all.at("9/18/1/").at("contents").rfind("renewed", 0), 0u);
    for (const char* key : {"10/17/1/", "10/17/2/200"}) {
        EXPECT_EQ(all.at(key), others_.at(key)) << key;
    }
    for (const char* key : {"9/17/1/", "9/17/2/100", "9/17/2/101", "9/17/2/102"}) {
        EXPECT_EQ(all.at(key).at("contents").rfind("version 3", 0), 0u) << key;
    }
}

// Four threads search while the lesson is replaced 300 times, half of them through the shared
// searcher and half on a reader opened for each search: every commit they see holds the
// lesson's four documents of one version, and the versions they see never go back.
TEST_F(IndexReplaceTest, SearchesDuringReplacementsSeeOneWholeCommit) {
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::atomic<int> searches{0};
    std::vector<std::string> failures(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            int last = 0;
            try {
                while (!done.load()) {
                    std::map<std::string, Fields> all;
                    if (t % 2 == 0) {
                        std::shared_ptr<IndexSnapshot> snapshot = CurrentSearcher::acquire();
                        all = everything(snapshot->searcher());
                    } else {
                        IndexSearcherHandle searcher = IndexBuilder::openSearcher();
                        all = everything(searcher.searcher());
                        searcher.close();
                    }
                    std::string why;
                    const std::string version = versionOf(all, others_, why);
                    if (version.empty()) {
                        failures[t] = why;
                        return;
                    }
                    const int seen = std::stoi(version.substr(version.find(' ') + 1));
                    if (seen < last) {
                        failures[t] = "version " + std::to_string(seen) + " after " + std::to_string(last);
                        return;
                    }
                    last = seen;
                    searches.fetch_add(1);
                }
            } catch (const std::exception& error) {
                failures[t] = error.what();
            }
        });
    }
    // Long enough contents that a few replacements flush more than one segment file each.
    const std::string padding(3000, 'x');
    for (int round = 1; round <= kRounds; ++round) {
        std::vector<LessonDocument> next = lesson17(std::to_string(round), " " + padding);
        for (LessonDocument& document : next) {
            document.setField("contents", "<p>version " + std::to_string(round) + "</p>");
        }
        IndexBuilder::replaceDocuments(kLesson17, next);
    }
    done = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }
    EXPECT_GT(searches.load(), 0);
    EXPECT_EQ(current(), "version " + std::to_string(kRounds));
}

// Files may not grow past a limit (as on a disk that fills up) while the lesson is replaced by
// a bigger version: at each limit the replacement fails somewhere else (the stored fields, the
// postings, the commit file, the compound file made after the commit). Whatever the failure,
// the index opens and holds the lesson whole, the old version or (a failure after the commit)
// the new one; once the limit is lifted the same replacement goes through.
TEST_F(IndexReplaceTest, AFailedWriteLeavesAWholeCommit) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    const std::string bigger = "version 1 " + std::string(6000, 'y');
    std::vector<rlim_t> limits{0, 64, 512, 2048, 8192};
    for (rlim_t limit = 16384; limit <= 65536; limit += 1024) {
        limits.push_back(limit);
    }
    int failed = 0;
    int committedThoughFailed = 0;
    std::set<std::string> causes;
    for (rlim_t limit : limits) {
        SCOPED_TRACE(limit);
        std::vector<LessonDocument> next = lesson17("1", " " + std::string(6000, 'y'));
        rlimit small = original;
        small.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        std::string failure;
        try {
            IndexBuilder::replaceDocuments(kLesson17, next);
        } catch (const std::exception& error) {
            failure = error.what();  // CLucene fails with std::logic_error of its own, too
        }
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
        const std::string version = current();
        if (failure.empty()) {
            EXPECT_EQ(version, bigger);
            break;
        }
        ++failed;
        causes.insert(failure.substr(0, failure.find('[')));
        if (version == bigger) {
            ++committedThoughFailed;
            // Back to the old version for the next limit.
            std::vector<LessonDocument> old = lesson17("0");
            IndexBuilder::replaceDocuments(kLesson17, old);
        } else {
            EXPECT_EQ(version, "version 0");
        }
    }
    ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
    std::cout << failed << " failed replacements, " << committedThoughFailed
              << " of them after their commit; causes:";
    for (const std::string& cause : causes) {
        std::cout << " [" << cause << "]";
    }
    std::cout << "\n";
    EXPECT_GE(failed, 10);
    std::vector<LessonDocument> next = lesson17("2");
    IndexBuilder::replaceDocuments(kLesson17, next);
    EXPECT_EQ(current(), "version 2");
}

}  // namespace
}  // namespace veltaro
