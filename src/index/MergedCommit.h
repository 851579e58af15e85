#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltaro {

class SegmentMergeInputs;

// A commit of the index made of one merged segment (SegmentMerge), written as CLucene 2.3's
// writer writes the commit after an optimize: the next `segments_N` (the layout of shared
// stores, the version and the name counter advanced by one) and `segments.gen`. The commit file
// is written under a temporary name that no reader takes for a commit and renamed when
// complete, so a reader sees the old commit or the new one, never a part. Afterwards the
// files of the old commit that the new one does not use are removed, as the library's writer
// removes them (readers keep their files open; replication snapshots are hard links).
class MergedCommit {
  public:
    // Steps of a merge (SegmentMerge) and of its commit, for tests that fail or stop it at each.
    enum class Step {
        PlainFilesWritten,
        CompoundWritten,  // and the plain files removed
        CommitWritten,
        CommitRenamed,
        GenerationWritten,
        OldFilesRemoved
    };
    using StepHook = void (*)(Step);

    // The name the next new segment of the commit `generation` of `folder` takes ("_a").
    static std::string nextSegmentName(const std::string& folder, long long generation);

    // Replaces the commit `generation` of `folder` by one of the segment `segment` (its
    // compound file written) holding `documents` documents; returns the new generation. A
    // failure before the rename removes the temporary file and leaves the old commit; one after
    // it (segments.gen, the old files) is logged and the new commit stands.
    static long long write(const std::string& folder, long long generation, const std::string& segment,
                           std::int32_t documents);

    // Merges `inputs` (the segments of the commit `generation` of `folder`, then others) into
    // the next new segment of `folder` (SegmentMerge) and commits it (write); returns the new
    // generation. A failure before the commit's rename leaves the old commit and no file of
    // the new one.
    static long long merge(const SegmentMergeInputs& inputs, const std::string& folder, long long generation);

    // Called after each step (tests only); null for none.
    static void setStepHook(StepHook hook);
    // Calls the hook, if any, for `done`.
    static void reached(Step done);
};

}  // namespace veltaro
