// The server's own merge of segments into one (SegmentMerge) and its commit (MergedCommit),
// with the library as the oracle: the same index shapes are switched in once by the library's
// writer (the profile's documents deleted, the scratch indexes added, everything merged into
// one compound segment) and once by the own merge, and the two indexes must hold the same
// bytes, entry for entry of the compound file and in the commit file.
#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/CommitFiles.h"
#include "index/IndexBuilder.h"
#include "index/IndexReaderHandle.h"
#include "index/IndexWriterHandle.h"
#include "index/LessonDocument.h"
#include "index/LessonSchema.h"
#include "index/LuceneCall.h"
#include "index/MergedCommit.h"
#include "index/SegmentFolder.h"
#include "index/SegmentMerge.h"
#include "index/SegmentMergeInputs.h"
#include "support/ReferencePages.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"
#include "support/TmpfsMount.h"

#include <CLucene.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;

const std::string kScratch = "rebuild-scratch";

struct Shape {
    const char* name;
    int indexDocuments;  // 0: an index without segments
    bool compound;
    bool autoCommit;      // false: the index's segments share their stores
    float bufferMb;       // how much each segment gathers
    bool deleteSome;      // every fifth document deleted by a reader
    bool profileSegment;  // one segment of only the rebuilt profile's documents (all deleted)
    int scratches;        // scratch indexes added
    bool unicode;         // texts outside ASCII and outside the basic plane
};

const Shape kShapes[] = {
    {"an empty index and one scratch", 0, true, true, 0.05f, false, false, 1, false},
    {"compound segments with deletions, two scratches", 40, true, true, 0.05f, true, false, 2, true},
    {"plain segments sharing their stores", 30, false, false, 0.05f, false, false, 2, false},
    {"a segment all deleted", 24, true, true, 0.05f, false, true, 3, true},
    {"one segment, no deletions", 20, true, true, 64, false, false, 1, true},
};

const char* const kUnicode =
    "<p>Функция возвращает значение. 函数返回值 \xf0\x9d\x94\x98\xf0\x9d\x94\xab \xf0\x9f\x98\x80 "
    "caf\xc3\xa9 na\xc3\xafve \xc3\x9f</p>";

// Lessons and comments of `profile`: every other one a comment, the first a comment when
// `commentFirst` (so that its segment numbers the fields otherwise than a lesson's).
std::vector<LessonDocument> documents(const std::string& profile, int first, int count, bool commentFirst,
                                      bool unicode) {
    static const std::vector<fs::path> pages = test::referencePages(40);
    std::vector<LessonDocument> made;
    for (int i = 0; i < count; ++i) {
        const int item = first + i;
        const bool comment = (i % 2 == 0) == commentFirst;
        std::string html = pages.empty()
                               ? "<p>Lesson text " + std::to_string(item) + "</p>"
                               : test::readFile(pages[static_cast<std::size_t>(item) % pages.size()]);
        if (unicode && i % 3 == 1) {
            html = kUnicode + std::to_string(item);
        }
        if (i % 7 == 3) {
            html = "<p></p>";  // no text at all
        }
        test::TestDocument document{profile, std::to_string(item), comment ? "2" : "1",
                                    ".1." + std::to_string(item), html};
        document.commentId = std::to_string(9000 + item);
        made.push_back(document.build());
    }
    return made;
}

void writeWith(lucene::store::Directory* directory, const Shape& shape, std::vector<LessonDocument>& docs,
               bool create) {
    VeltaroAnalyzer analyzer;
    lucene::index::IndexWriter writer(directory, &analyzer, create, shape.autoCommit);
    writer.setUseCompoundFile(shape.compound);
    writer.setMergeFactor(1 << 24);
    writer.setMaxFieldLength(IndexWriterHandle::kMaxFieldLength);
    writer.setRAMBufferSizeMB(shape.bufferMb);
    writer.setMaxBufferedDocs(lucene::index::IndexWriter::DISABLE_AUTO_FLUSH);
    for (LessonDocument& document : docs) {
        writer.addDocument(&document.getDocument());
    }
    writer.close();
}

// The index of `shape` in `folder`: profile 3 (the one rebuilt) and profile 4 interleaved, and
// the scratch indexes of the rebuild in `folder`/rebuild-scratch/part-N, written as the rebuild
// writes them.
void build(const fs::path& folder, const Shape& shape) {
    lucene::store::Directory* directory = IndexBuilder::heldDirectory(folder.string());
    if (shape.indexDocuments == 0) {
        IndexWriterHandle(directory, true).close();
    } else {
        std::vector<LessonDocument> mixed;
        std::vector<LessonDocument> three =
            documents("3", 100, shape.indexDocuments / 2, false, shape.unicode);
        std::vector<LessonDocument> four = documents("4", 500, shape.indexDocuments / 2, true, shape.unicode);
        for (std::size_t i = 0; i < three.size(); ++i) {
            mixed.push_back(std::move(three[i]));
            mixed.push_back(std::move(four[i]));
        }
        writeWith(directory, shape, mixed, true);
        if (shape.profileSegment) {
            std::vector<LessonDocument> only = documents("3", 800, 6, false, false);
            writeWith(directory, shape, only, false);
            std::vector<LessonDocument> after = documents("4", 900, 6, false, false);
            writeWith(directory, shape, after, false);
        }
        if (shape.deleteSome) {
            IndexReaderHandle reader = IndexReaderHandle::open(directory);
            LuceneCall::run([&] {
                for (int32_t number = 1; number < reader.reader().maxDoc(); number += 5) {
                    reader.reader().deleteDocument(number);
                }
            });
            reader.close();
        }
    }
    for (int part = 0; part < shape.scratches; ++part) {
        const fs::path path = folder / kScratch / ("part-" + std::to_string(part));
        fs::create_directories(path);
        IndexWriterHandle writer(IndexBuilder::heldDirectory(path.string()), true,
                                 IndexWriterHandle::Commit::OnFlush, 0.05f);
        writer.mergeAllAtOnce();
        for (LessonDocument& document : documents("3", 2000 + 100 * part, 14, true, shape.unicode)) {
            writer.addDocument(document.getDocument());
        }
        writer.close();
    }
}

std::vector<lucene::store::Directory*> scratches(const fs::path& folder, const Shape& shape) {
    std::vector<lucene::store::Directory*> parts;
    for (int part = 0; part < shape.scratches; ++part) {
        parts.push_back(
            IndexBuilder::heldDirectory((folder / kScratch / ("part-" + std::to_string(part))).string()));
    }
    return parts;
}

// The switch-in by the library's writer.
void libraryMerge(const fs::path& folder, const Shape& shape) {
    IndexWriterHandle writer(IndexBuilder::heldDirectory(folder.string()), false,
                             IndexWriterHandle::Commit::OnClose);
    writer.deleteDocuments(LessonSchema::kProfileId, "3");
    writer.mergeAllAtOnce();
    writer.addIndexes(scratches(folder, shape));
    writer.close();
}

// What the own switch-in merges: the index's commit without profile 3, then the scratches.
SegmentMergeInputs ownInputs(const fs::path& folder, const Shape& shape) {
    const long long generation = CommitFiles::newestGeneration(folder.string());
    SegmentMergeInputs inputs;
    inputs.add(folder.string(), generation);
    {
        IndexReaderHandle reader = IndexReaderHandle::open(IndexBuilder::heldDirectory(folder.string()));
        LuceneCall::run([&] {
            lucene::index::Term term(L"profile_id", L"3");
            std::unique_ptr<lucene::index::TermDocs> docs(reader.reader().termDocs(&term));
            while (docs->next()) {
                inputs.deleteDocument(docs->doc());
            }
            docs->close();
        });
    }
    for (int part = 0; part < shape.scratches; ++part) {
        const std::string path = (folder / kScratch / ("part-" + std::to_string(part))).string();
        inputs.add(path, CommitFiles::newestGeneration(path));
    }
    inputs.number();
    return inputs;
}

long long ownMerge(const fs::path& folder, const Shape& shape) {
    const SegmentMergeInputs inputs = ownInputs(folder, shape);
    EXPECT_EQ(SegmentMerge::refusal(inputs), "");
    return MergedCommit::merge(inputs, folder.string(), CommitFiles::newestGeneration(folder.string()));
}

std::string bytesOf(const IndexFileSlice& slice) {
    std::string bytes(static_cast<std::size_t>(slice.length), '\0');
    EXPECT_TRUE(slice.file->readFully(bytes.data(), bytes.size(), slice.offset));
    return bytes;
}

// The index files of a folder (not its sub-folders) with their bytes.
std::map<std::string, std::string> indexFiles(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[entry.path().filename().string()] = test::readFile(entry.path());
        }
    }
    return files;
}

void copyIndex(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
}

// Every stored document of the index, in order, as text.
std::vector<std::string> storedDocuments(const fs::path& folder) {
    std::vector<std::string> stored;
    IndexReaderHandle reader = IndexReaderHandle::open(IndexBuilder::heldDirectory(folder.string()));
    LuceneCall::run([&] {
        for (int32_t number = 0; number < reader.reader().maxDoc(); ++number) {
            if (reader.reader().isDeleted(number)) {
                continue;
            }
            lucene::document::Document document;
            reader.reader().document(number, document);
            std::string text;
            for (lucene::document::Field* field : *document.getFields()) {
                text += WideText::toUtf8(field->name()) + "=" + WideText::toUtf8(field->stringValue()) + "\n";
            }
            stored.push_back(text);
        }
    });
    return stored;
}

TEST(SegmentMergeTest, WritesTheLibrarysMergedSegmentByteForByte) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        test::TempDir dir("segment-merge");
        const fs::path built = dir / "built";
        const fs::path library = dir / "library";
        const fs::path own = dir / "own";
        fs::create_directories(built);
        build(built, shape);
        copyIndex(built, library);
        copyIndex(built, own);

        libraryMerge(library, shape);
        ownMerge(own, shape);

        const std::map<std::string, std::string> expected = indexFiles(library);
        const std::map<std::string, std::string> got = indexFiles(own);
        std::vector<std::string> expectedNames;
        std::vector<std::string> gotNames;
        for (const auto& [name, bytes] : expected) {
            expectedNames.push_back(name);
        }
        for (const auto& [name, bytes] : got) {
            gotNames.push_back(name);
        }
        ASSERT_EQ(gotNames, expectedNames);
        const long long generation = CommitFiles::newestGeneration(library.string());
        const CommitFiles::Commit commit = CommitFiles::read(library.string(), generation);
        ASSERT_EQ(commit.segments.size(), 1u);
        const std::string cfs = commit.segments.front().name + ".cfs";
        const SegmentFolder expectedEntries(library.string(), cfs);
        const SegmentFolder gotEntries(own.string(), cfs);
        const SegmentMergeInputs inputs = SegmentMergeInputs::of(own.string(), generation);
        for (const std::string& entry : SegmentMerge::compoundEntries(inputs, commit.segments.front().name)) {
            SCOPED_TRACE(entry);
            const IndexFileSlice want = expectedEntries.find(entry);
            const IndexFileSlice have = gotEntries.find(entry);
            ASSERT_TRUE(want.file);
            ASSERT_TRUE(have.file);
            EXPECT_EQ(have.offset, want.offset);
            EXPECT_TRUE(bytesOf(have) == bytesOf(want));
        }
        for (const auto& [name, bytes] : expected) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(got.at(name) == bytes);
        }
        EXPECT_TRUE(storedDocuments(own) == storedDocuments(library));
    }
}

// Where a test stops or fails the own switch-in.
MergedCommit::Step stopAt;
bool exitThere = false;

void stopHere(MergedCommit::Step step) {
    if (step != stopAt) {
        return;
    }
    if (exitThere) {
        _exit(0);  // as a kill: nothing after this step runs, no destructor
    }
    throw VeltaroError("A failure injected by the test.");
}

const MergedCommit::Step kSteps[] = {
    MergedCommit::Step::PlainFilesWritten, MergedCommit::Step::CompoundWritten,
    MergedCommit::Step::CommitWritten,     MergedCommit::Step::CommitRenamed,
    MergedCommit::Step::GenerationWritten, MergedCommit::Step::OldFilesRemoved};

// One index of several compound segments with deletions and two scratch indexes, built once
// for each fault case, and its documents before the switch-in.
class SegmentMergeFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(built);
        build(built, shape);
        before = storedDocuments(built);
    }

    const Shape& shape = kShapes[1];
    test::TempDir dir{"segment-merge-faults"};
    const fs::path built = dir / "built";
    std::vector<std::string> before;
};

// A kill or a failure at any step leaves a readable index: the old commit, whole, or the new
// one, whole; a failure before the commit's rename leaves no file of the new one.
TEST_F(SegmentMergeFaultTest, AStopOrFailureAtEveryStepLeavesOneWholeCommit) {
    const fs::path merged = dir / "merged";
    copyIndex(built, merged);
    ownMerge(merged, shape);
    const std::vector<std::string> after = storedDocuments(merged);
    ASSERT_NE(before, after);

    int round = 0;
    for (const bool kill : {true, false}) {
        for (const MergedCommit::Step step : kSteps) {
            SCOPED_TRACE((kill ? "killed at step " : "failed at step ") +
                         std::to_string(static_cast<int>(step)));
            const fs::path folder = dir / ("run-" + std::to_string(round++));
            copyIndex(built, folder);
            const std::map<std::string, std::string> filesBefore = indexFiles(folder);
            stopAt = step;
            exitThere = kill;
            MergedCommit::setStepHook(stopHere);
            bool failed = false;
            if (kill) {
                const pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    try {
                        ownMerge(folder, shape);
                    } catch (...) {
                    }
                    _exit(1);
                }
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), 0) << "the merge did not reach the step";
            } else {
                try {
                    ownMerge(folder, shape);
                } catch (const std::exception&) {
                    failed = true;
                }
            }
            MergedCommit::setStepHook(nullptr);
            const bool renamed = step >= MergedCommit::Step::CommitRenamed;
            EXPECT_EQ(failed, !kill);
            const std::vector<std::string> stored = storedDocuments(folder);
            EXPECT_TRUE(stored == (renamed ? after : before));
            if (!kill && !renamed) {
                EXPECT_TRUE(indexFiles(folder) == filesBefore) << "a file of the failed merge is left";
            }
            if (!renamed) {
                // The next switch-in goes through, whatever the stopped one left.
                ownMerge(folder, shape);
                EXPECT_TRUE(storedDocuments(folder) == after);
                for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
                    const std::string name = entry.path().filename().string();
                    EXPECT_TRUE(name == kScratch || CommitFiles::generationOf(name) >= 0 ||
                                name == "segments.gen" ||
                                (name.size() > 4 && name.substr(name.size() - 4) == ".cfs"))
                        << name << " is left";
                }
            }
        }
    }
}

test::TmpfsMount* fullDisk = nullptr;
MergedCommit::Step fillAt;

void fillHere(MergedCommit::Step step) {
    if (step == fillAt) {
        fullDisk->leaveFree(0);
    }
}

// The disk of the index full at the start (no room, a few KB, tens of KB, a few hundred KB
// free) or from one step of the switch-in on. Before the commit's rename the merge fails and
// leaves the old commit as it was and no file of its own; from the rename on (which takes no
// room) the new commit stands, and what cannot be written after it (segments.gen) costs nothing.
TEST_F(SegmentMergeFaultTest, AFullDiskLeavesOneWholeCommitAndNoPartialFile) {
    struct Case {
        std::string name;
        std::uintmax_t free;                     // at the start
        std::optional<MergedCommit::Step> from;  // full from this step on
    };
    std::vector<Case> cases;
    for (const std::uintmax_t free : {0, 4 << 10, 40 << 10, 200 << 10}) {
        cases.push_back({std::to_string(free) + " bytes free", free, std::nullopt});
    }
    for (const MergedCommit::Step step : kSteps) {
        cases.push_back({"full from step " + std::to_string(static_cast<int>(step)), 64 << 20, step});
    }
    const fs::path merged = dir / "merged";
    copyIndex(built, merged);
    ownMerge(merged, shape);
    const std::vector<std::string> after = storedDocuments(merged);
    int round = 0;
    for (const Case& fault : cases) {
        SCOPED_TRACE(fault.name);
        const fs::path mountPoint = dir / ("disk-" + std::to_string(round++));
        fs::create_directories(mountPoint);
        test::TmpfsMount disk(mountPoint, 64 * 1024 * 1024);
        if (!disk.mounted()) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        const fs::path folder = mountPoint / "index";
        copyIndex(built, folder);
        const std::map<std::string, std::string> filesBefore = indexFiles(folder);
        disk.leaveFree(fault.free);
        if (fault.from) {
            fullDisk = &disk;
            fillAt = *fault.from;
            MergedCommit::setStepHook(fillHere);
        }
        const bool fails = !fault.from || *fault.from < MergedCommit::Step::CommitWritten;
        if (fails) {
            EXPECT_THROW(ownMerge(folder, shape), std::exception);
        } else {
            EXPECT_NO_THROW(ownMerge(folder, shape));
        }
        MergedCommit::setStepHook(nullptr);
        disk.emptyFiller();
        EXPECT_TRUE(storedDocuments(folder) == (fails ? before : after));
        if (fails) {
            EXPECT_TRUE(indexFiles(folder) == filesBefore) << "a file of the failed merge is left";
            std::size_t entries = 0;
            for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
                entries += entry.path().filename() == kScratch ? 0 : 1;
            }
            EXPECT_EQ(entries, filesBefore.size()) << "a folder of the merge is left";
        }
    }
}

}  // namespace
}  // namespace veltaro
