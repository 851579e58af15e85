#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltaro {

// The files one commit of an index uses, read from its commit file `segments_N` (the Lucene
// 2.3 layout CLucene 2.3 writes; CLucene installs no header for its own reader of it). The
// files of a commit never change once written, so a copy of exactly these files, made after
// the commit, is a complete index of that commit.
class CommitFiles {
  public:
    // One segment as the commit file describes it.
    struct Segment {
        std::string name;
        std::int32_t documents = 0;
        long long deletionsGeneration = -1;
        // Where the segment's stored fields and term vectors begin in the files of
        // `storeSegment`, which it may share with other segments; -1 when they are files of its
        // own (then `storeSegment` is `name`, and they are in its compound file if it has one).
        std::int32_t storeOffset = -1;
        std::string storeSegment;
        bool storeIsCompound = false;  // `storeSegment`.cfx holds the shared files
        bool hasSingleNormFile = false;
        std::vector<long long> normGenerations;
        // 1: `name`.cfs holds the segment's files; 0: look for it in the folder; -1: no.
        std::int8_t compound = -1;

        // Whether `name`.cfs holds the segment's files, looking in `folder` when the commit
        // leaves it to the folder.
        bool inCompoundFile(const std::string& folder) const;
    };
    struct Commit {
        std::int32_t format = 0;
        std::int64_t version = 0;  // IndexReader::getVersion of a reader of this commit
        std::int32_t counter = 0;  // the number the next new segment's name takes
        std::vector<Segment> segments;
    };

    // The generation N of a name "segments_N" (N in base 36); -1 for any other name.
    static long long generationOf(const std::string& name);
    static std::string segmentsName(long long generation);
    // `value` in the library's base 36 ("0"-"9", "a"-"z"), as in file names.
    static std::string base36(long long value);
    // The deletions file of `segment` (its generation's name); "" when it has none.
    static std::string deletionsFile(const std::string& folder, const Segment& segment);
    // The highest generation of a segments_N file in `folder`; -1 when there is none. Throws
    // VeltaroError when the folder cannot be listed.
    static long long newestGeneration(const std::string& folder);

    // The names (no folder) of every file that the commit `generation` in `folder` uses, its
    // segments_N first. Files whose presence the commit leaves to the folder (those of a
    // segment without compound files) are listed when they are there. Throws VeltaroError when
    // the commit file cannot be read or is not a layout this reader knows.
    static std::vector<std::string> of(const std::string& folder, long long generation);

    // The segments of the commit `generation` in `folder`, in the order a reader numbers their
    // documents. Throws as `of` does.
    static Commit read(const std::string& folder, long long generation);
};

}  // namespace veltaro
