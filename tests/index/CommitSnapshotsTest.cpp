/*
 * Checks that index commits are kept as folders of hard links named by generation, and that copies
 * of those folders can be served to searches. The fixture points the index, the snapshot folder
 * and a limit of three snapshots at fresh temporary folders before a test calls
 * IndexBuilder::setup, so commits made through IndexBuilder leave snapshots as a side effect. The
 * tests then compare folders by file names, inodes and the answers of a reader opened on them. The
 * last test plays a replica: it copies snapshot folders by hand and takes ServedCopies through
 * start, adopt and sweep while a search holds an older copy.
 */
#include "base/ConfigReader.h"
#include "base/ReplicationStatus.h"
#include "base/VeltaroError.h"
#include "index/CommitFiles.h"
#include "index/CommitSnapshots.h"
#include "index/CurrentSearcher.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LuceneCall.h"
#include "index/ServedCopies.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;

// Lessons differ only in item id and text, and the default text contains the word that answersOf
// searches for. A lesson built without a text therefore counts both as a live document and as a
// match.
LessonDocument lesson(int item, const std::string& text = "<p>Some text about rivers</p>") {
    return test::TestDocument{.profile = "1",
                              .item = std::to_string(item),
                              .type = "1",
                              .location = ".1." + std::to_string(item),
                              .html = text,
                              .lastModified = "20240102120000",
                              .lastUpdateBy = std::nullopt,
                              .title = std::nullopt,
                              .commentId = "",
                              .createdOn = "20240101120000"}
        .build();
}

// A set, because directory iteration has no fixed order and the tests compare whole folders.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Equal inodes on one file system mean one file under two names, which tells a hard link from a
// copy with the same bytes. When stat fails the expectation fails the test and the zeroed struct
// yields 0.
ino_t inode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// Live documents and the item ids that match "rivers", read by a reader opened on `folder`.
std::pair<int32_t, std::vector<std::string>> answersOf(const std::string& folder) {
    return LuceneCall::run([&] {
        // On the folder's held directory object, as the server opens readers (see IndexBuilder).
        lucene::index::IndexReader* reader =
            lucene::index::IndexReader::open(IndexBuilder::heldDirectory(folder));
        // Ids are gathered in hit order, so comparing two results compares the ranking as well as
        // the matches.
        std::vector<std::string> items;
        {
            // The inner block ends the searcher and its hits before the reader below is closed. A
            // searcher built on a reader does not own it, so the reader has to be closed and
            // deleted separately.
            lucene::search::IndexSearcher searcher(reader);
            // A TermQuery looks its term up as given, without analysis, so a text with "rivers" is
            // found only where indexing stored the word as "river".
            auto* term = _CLNEW lucene::index::Term(L"contents", L"river");
            auto query = std::make_unique<lucene::search::TermQuery>(term);
            // The query holds its own reference to the term; this gives up the one from _CLNEW.
            _CLDECDELETE(term);
            std::unique_ptr<lucene::search::Hits> hits(searcher.search(query.get()));
            for (size_t i = 0; i < hits->length(); ++i) {
                const TCHAR* value = hits->doc(static_cast<int32_t>(i)).get(L"item_id");
                // Casts each wide character to a char, which is enough for ids made of digits.
                items.emplace_back(value == nullptr ? "" : std::string(value, value + wcslen(value)));
            }
        }
        const int32_t live = reader->numDocs();
        reader->close();
        _CLDELETE(reader);
        return std::make_pair(live, items);
    });
}

class CommitSnapshotsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        IndexBuilder::resetForTests();
        ReplicationStatus::resetForTests();
        ConfigReader::put("directory.search_index", index.str());
        ConfigReader::put("replication.snapshot_dir", snapshots.str());
        ConfigReader::put("replication.keep_snapshots", "3");
    }
    void TearDown() override {
        // The setting outlives the fixture, so it is withdrawn here; otherwise commits of later
        // tests in this process would aim at this test's folder. The two folders are members and
        // still exist while TearDown runs.
        ConfigReader::put("replication.snapshot_dir", std::nullopt);
        IndexBuilder::resetForTests();
    }

    test::TempDir index{"veltaro-index"};
    test::TempDir snapshots{"veltaro-snapshots"};
};

// After each kind of commit the store makes, the newest snapshot holds exactly the files the
// library keeps for that commit (the library removes every file no commit uses, so the index
// folder less segments.gen is the commit's own set), as hard links, and answers as the index does.
TEST_F(CommitSnapshotsTest, EachCommitIsLinkedWithExactlyItsFiles) {
    IndexBuilder::setup();
    int next = 1;
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"one document",
         [&] {
             LessonDocument document = lesson(next++);
             IndexBuilder::addDocument(document);
         }},
        {"a batch over several segments",
         [&] {
             std::vector<LessonDocument> documents;
             for (int i = 0; i < 25; ++i) {
                 // The batch takes items 2 to 26. Odd values of i get the rivers text, so items 3,
                 // 5 and so on up to 25 match, twelve of them; with item 1 that makes 13 matches
                 // among 26 live documents.
                 documents.push_back(lesson(next++, i % 2 ? "<p>rivers</p>" : "<p>mountains</p>"));
             }
             IndexBuilder::addDocuments(documents);
         }},
        {"deletions through a reader",
         [&] {
             // Item 3 is one of the rivers lessons, so this changes the matches (13 to 12) as well
             // as the live count (26 to 25).
             IndexBuilder::deleteDocuments({{"item_id", "3"}});
         }},
        {"deletions by number",
         [&] {
             // These are the library's document numbers, not item ids.
             IndexBuilder::deleteDocumentNumbers({4, 5});
         }},
        {"another document after deletions",
         [&] {
             LessonDocument document = lesson(next++);
             IndexBuilder::addDocument(document);
         }},
        {"everything deleted and optimized", [&] { IndexBuilder::emptyIndexes(); }},
    };
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        step();
        // Read after the step, because only the commit that is newest by then is compared.
        const long long generation = CommitFiles::newestGeneration(index.str());
        const fs::path snapshot = snapshots / std::to_string(generation);
        ASSERT_TRUE(fs::is_directory(snapshot));
        std::set<std::string> expected = filesIn(index.path());
        expected.erase("segments.gen");
        EXPECT_EQ(filesIn(snapshot), expected);
        // A second source for the same set: the files the commit itself lists, rather than those
        // found in the folder.
        const std::vector<std::string> listed = CommitFiles::of(index.str(), generation);
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
        for (const std::string& file : expected) {
            EXPECT_EQ(inode(snapshot / file), inode(index / file)) << file;
        }
        EXPECT_EQ(answersOf(snapshot.string()), answersOf(index.str()));
        EXPECT_TRUE(ServedCopies::complete(snapshot.string(), generation));

        const std::vector<long long> kept = CommitSnapshots::list(snapshots.str());
        EXPECT_LE(kept.size(), 3u);
        // The list runs in ascending order, so the newest generation is at the back.
        EXPECT_EQ(kept.back(), generation);
        EXPECT_EQ(ReplicationStatus::snapshot().kept, kept);
        for (const auto& entry : fs::directory_iterator(snapshots.path())) {
            // rfind with position 0 returns 0 only for a name that starts with the prefix, so this
            // fails if a half-made snapshot folder was left behind.
            EXPECT_NE(entry.path().filename().string().rfind(CommitSnapshots::kPartialPrefix, 0), 0u);
        }
    }
    // Setup and six steps commit more often than three times, so the limit must have removed older
    // snapshots, and exactly three remain.
    EXPECT_EQ(CommitSnapshots::list(snapshots.str()).size(), 3u);
}

// An index replaced by an older commit (a restore): the snapshots of higher generations go, so
// that the replicas see the restored commit as the newest.
TEST_F(CommitSnapshotsTest, SnapshotsOfAReplacedIndexGiveWayToItsCommit) {
    IndexBuilder::setup();
    const long long generation = CommitFiles::newestGeneration(index.str());
    // Empty folders are enough, since their numeric names make them count as snapshots. With
    // generation 2 they would be 52 and 9. Together with the real one they are three, within the
    // limit passed to take, so they can only go because their generations are higher than the
    // index's.
    fs::create_directories(snapshots / std::to_string(generation + 50));
    fs::create_directories(snapshots / std::to_string(generation + 7));
    fs::create_directories(snapshots / "notes");
    const std::vector<long long> kept = CommitSnapshots::take(index.str(), snapshots.str(), 3);
    EXPECT_EQ(kept, std::vector<long long>{generation});
    // A name that is not a generation is left alone.
    EXPECT_TRUE(fs::exists(snapshots / "notes"));
}

// Prints an average and expects nothing of it, so a slow disk cannot fail the test. The time of
// each round includes finding the newest generation and removing the previous snapshot.
TEST_F(CommitSnapshotsTest, TheCostPerCommitIsAFewLinks) {
    IndexBuilder::setup();
    std::vector<LessonDocument> documents;
    for (int i = 0; i < 60; ++i) {
        documents.push_back(lesson(i));
    }
    IndexBuilder::addDocuments(documents);
    const int rounds = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        // Each round links the commit afresh: the newest snapshot is removed first.
        fs::remove_all(snapshots / std::to_string(CommitFiles::newestGeneration(index.str())));
        CommitSnapshots::take(index.str(), snapshots.str(), 3);
    }
    const double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    std::cout << "snapshot of a commit of "
              << CommitFiles::of(index.str(), CommitFiles::newestGeneration(index.str())).size()
              << " files: " << micros << " us (with the removal of one)" << std::endl;
}

TEST_F(CommitSnapshotsTest, AFailedSnapshotIsAWarnAndNeverFailsTheCommit) {
    // The folder is never created. It is set before setup, so setup's own commit meets it too.
    ConfigReader::put("replication.snapshot_dir", (snapshots / "missing").string());
    test::LogCapture log;
    IndexBuilder::setup();
    LessonDocument document = lesson(1);
    IndexBuilder::addDocument(document);
    EXPECT_TRUE(log.contains("WARN", "The commit could not be linked as a snapshot in [" +
                                         (snapshots / "missing").string() + "]:"));
    // The document is searchable although its commit could not be linked.
    EXPECT_EQ(answersOf(index.str()).first, 1);
}

TEST_F(CommitSnapshotsTest, SnapshotsOnAnotherFileSystemAreRefusedWithTheirCause) {
    test::TempDir elsewhere{"veltaro-elsewhere"};
    const fs::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    // Hard links cannot cross file systems, so the test needs two different device numbers and is
    // skipped where /dev/shm is absent or shares the index's device.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(index.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    // The process id keeps runs at the same time out of each other's folder.
    const fs::path other = shm / ("veltaro-snapshots-" + std::to_string(::getpid()));
    fs::create_directories(other);
    IndexBuilder::setup();
    EXPECT_THROW(
        {
            try {
                CommitSnapshots::take(index.str(), other.string(), 3);
            } catch (const VeltaroError& e) {
                // The message is checked in the inner catch and the exception thrown on, so that
                // EXPECT_THROW still sees its type.
                EXPECT_NE(std::string(e.what()).find("must be on the index's file system"), std::string::npos)
                    << e.what();
                throw;
            }
        },
        VeltaroError);
    // A refused take must leave nothing behind, not even a partial folder.
    EXPECT_TRUE(fs::is_empty(other));
    fs::remove_all(other);
}

// A replica's copies: the newest complete copy is served at start, a copy that lacks a file its
// commit names is never served, a pulled copy is checked against the source's sizes, and a copy
// replaced while a search still holds it stays until that search lets it go.
TEST_F(CommitSnapshotsTest, ServedCopiesServeOnlyCompleteCommitsAndOutliveTheirSearches) {
    IndexBuilder::setup();
    LessonDocument first = lesson(1);
    IndexBuilder::addDocument(first);
    LessonDocument second = lesson(2);
    IndexBuilder::addDocument(second);
    const std::vector<long long> kept = CommitSnapshots::list(snapshots.str());
    // The three commits are setup's, with no documents, then one with one document and one with
    // two. The live count therefore tells below which copy a reader is on.
    ASSERT_EQ(kept.size(), 3u);
    IndexBuilder::resetForTests();

    test::TempDir replica{"veltaro-replica"};
    // Real copies with inodes of their own, as on another machine. copy_file fails on an existing
    // target, so the destination must not already hold these files.
    auto copyIn = [&](long long generation, const fs::path& to) {
        fs::create_directories(to);
        for (const auto& entry : fs::directory_iterator(snapshots / std::to_string(generation))) {
            fs::copy_file(entry.path(), to / entry.path().filename());
        }
    };
    auto sizesOf = [&](long long generation) {
        std::map<std::string, unsigned long long> sizes;
        for (const auto& entry : fs::directory_iterator(snapshots / std::to_string(generation))) {
            sizes[entry.path().filename().string()] = entry.file_size();
        }
        return sizes;
    };
    // The newest copy lacks its segment file: the one before is served, the broken one removed.
    copyIn(kept[1], replica / std::to_string(kept[1]));
    copyIn(kept[2], replica / std::to_string(kept[2]));
    for (const auto& entry : fs::directory_iterator(replica / std::to_string(kept[2]))) {
        // The commit's segments file stays and still names the segment whose data is removed here.
        if (entry.path().extension() == ".cfs") {
            fs::remove(entry.path());
        }
    }
    // Complete in its files, but named as an unfinished pull, so start must discard it rather than
    // serve it.
    copyIn(kept[0], replica / (std::string(ServedCopies::kIncomingPrefix) + "9"));
    ServedCopies copies(replica.str());
    EXPECT_EQ(copies.start(), kept[1]);
    EXPECT_EQ(filesIn(replica.path()), std::set<std::string>{std::to_string(kept[1])});
    std::shared_ptr<IndexSnapshot> held = CurrentSearcher::acquire();
    EXPECT_EQ(LuceneCall::run([&] { return held->reader().numDocs(); }), 1);

    // A pull whose file came short is refused; the served copy stays.
    copyIn(kept[2], copies.incoming(kept[2]));
    std::map<std::string, unsigned long long> wrong = sizesOf(kept[2]);
    // One byte more than the real size: a file of 100 bytes is announced as 101, so the copy looks
    // one byte short.
    wrong.begin()->second += 1;
    EXPECT_THROW(copies.adopt(kept[2], wrong), VeltaroError);
    EXPECT_EQ(copies.servedGeneration(), kept[1]);
    EXPECT_FALSE(
        fs::exists(replica / (std::string(ServedCopies::kIncomingPrefix) + std::to_string(kept[2]))));

    // The refusal removed the incoming folder, so the files are copied again.
    copyIn(kept[2], copies.incoming(kept[2]));
    copies.adopt(kept[2], sizesOf(kept[2]));
    EXPECT_EQ(copies.servedGeneration(), kept[2]);
    std::shared_ptr<IndexSnapshot> fresh = CurrentSearcher::acquire();
    EXPECT_EQ(LuceneCall::run([&] { return fresh->reader().numDocs(); }), 2);

    // The held search still reads its copy, which the sweep keeps while it is open.
    copies.sweep();
    // An open file stays readable on POSIX after its name is removed, so the held reader alone
    // would not prove that the copy was kept. The folder is looked up and opened afresh as well.
    EXPECT_TRUE(fs::exists(replica / std::to_string(kept[1])));
    EXPECT_EQ(answersOf((replica / std::to_string(kept[1])).string()).first, 1);
    EXPECT_EQ(LuceneCall::run([&] { return held->reader().numDocs(); }), 1);
    // Lets go of the test's hold on the old copy; only then may the next sweep remove its folder.
    held.reset();
    copies.sweep();
    EXPECT_EQ(filesIn(replica.path()), std::set<std::string>{std::to_string(kept[2])});
    fresh.reset();
}

}  // namespace
}  // namespace veltaro
