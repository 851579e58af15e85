/*
 * Puts a finished merge into force as the folder's next commit. The merge takes a free segment
 * name from the old commit, has the segment written under it, and then writes a commit file that
 * lists that segment alone. Renaming that file is the turning point: errors before it undo the
 * work, while ordinary errors in the later steps are only logged. Each step reports to an optional
 * hook, which can stop the sequence by throwing.
 */
#include "index/MergedCommit.h"

#include "base/Log.h"
#include "base/VeltaroError.h"
#include "index/CommitFiles.h"
#include "index/IndexFileWriter.h"
#include "index/LuceneCall.h"
#include "index/SegmentMerge.h"
#include "index/SegmentMergeInputs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace veltaro {

namespace {

namespace fs = std::filesystem;

// The commit layout CLucene 2.3 writes (stores shared between segments), and that of
// segments.gen.
constexpr std::int32_t kCommitFormat = -4;
constexpr std::int32_t kGenerationFormat = -2;
// The commit file while it is written.
const std::string kPendingPrefix = "pending-";

std::atomic<MergedCommit::StepHook> stepHook{nullptr};

}  // namespace

// The hook is loaded once into a local, so clearing it on another thread between the test and the
// call cannot lead to a call through null.
void MergedCommit::reached(Step done) {
    if (const StepHook hook = stepHook.load()) {
        hook(done);
    }
}

void MergedCommit::setStepHook(StepHook hook) {
    stepHook.store(hook);
}

// The name comes from the commit's counter in base 36, so a counter of 10 gives "_a". Nothing is
// reserved here: the name is used up only when `write` stores the counter plus one.
std::string MergedCommit::nextSegmentName(const std::string& folder, long long generation) {
    return "_" + CommitFiles::base36(CommitFiles::read(folder, generation).counter);
}

long long MergedCommit::merge(const SegmentMergeInputs& inputs, const std::string& folder,
                              long long generation) {
    const std::string segment = nextSegmentName(folder, generation);
    SegmentMerge::write(inputs, folder, segment);
    try {
        return write(folder, generation, segment, inputs.documents());
    } catch (...) {
        std::error_code ignored;
        // An exception can also arrive after the rename, for example from the hook. The new commit
        // file then exists and needs the compound file, so the segment is removed only while that
        // commit is absent.
        if (!fs::exists(fs::path(folder) / CommitFiles::segmentsName(generation + 1), ignored)) {
            fs::remove(fs::path(folder) / (segment + ".cfs"), ignored);
        }
        throw;
    }
}

long long MergedCommit::write(const std::string& folder, long long generation, const std::string& segment,
                              std::int32_t documents) {
    const CommitFiles::Commit old = CommitFiles::read(folder, generation);
    const long long next = generation + 1;
    const std::string name = CommitFiles::segmentsName(next);
    // Not "segments…": neither the library nor CommitFiles takes it for a commit.
    const std::string temporary = (fs::path(folder) / (kPendingPrefix + name)).string();
    try {
        LuceneCall::writing([&] {
            IndexFileWriter out(temporary);
            out.int32(kCommitFormat);
            out.int64(old.version + 1);
            // With an old counter of 10 the segment is "_a"; storing 11 makes the next one "_b",
            // so no name is given twice.
            out.int32(old.counter + 1);
            out.int32(1);
            const std::wstring wide(segment.begin(), segment.end());
            out.string(wide);
            out.int32(documents);
            out.int64(-1);  // no deletions
            out.int32(-1);  // its own stored fields and vectors
            out.byte(1);    // one norms file
            out.int32(-1);  // no norms kept apart
            out.byte(1);    // a compound file
            out.close();
        });
        // Still inside the try, so a hook that throws here also gets the temporary file removed.
        reached(Step::CommitWritten);
        if (std::rename(temporary.c_str(), (fs::path(folder) / name).c_str()) != 0) {
            throw VeltaroError("The commit file [" + (fs::path(folder) / name).string() +
                               "] cannot be made: " + std::strerror(errno));
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    reached(Step::CommitRenamed);
    // From here on the new commit stands: what fails now costs only room on the disk until the
    // next writer removes what no commit uses.
    try {
        LuceneCall::writing([&] {
            IndexFileWriter out((fs::path(folder) / "segments.gen").string());
            out.int32(kGenerationFormat);
            // The generation is written twice because Lucene's readers trust this file only when
            // both copies agree.
            out.int64(next);
            out.int64(next);
            out.close();
        });
    } catch (const std::exception& error) {
        Log::warn("The file segments.gen could not be written:", error);
    }
    reached(Step::GenerationWritten);
    try {
        std::vector<std::string> kept = CommitFiles::of(folder, next);
        for (const std::string& file : CommitFiles::of(folder, generation)) {
            // A file that both commits use stays. One that cannot be removed is skipped and the
            // loop goes on.
            if (std::find(kept.begin(), kept.end(), file) == kept.end()) {
                std::error_code ignored;
                fs::remove(fs::path(folder) / file, ignored);
            }
        }
    } catch (const std::exception& error) {
        Log::warn("The files of the replaced commit could not be removed:", error);
    }
    reached(Step::OldFilesRemoved);
    return next;
}

}  // namespace veltaro
