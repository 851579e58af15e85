#pragma once

#include <string>
#include <vector>

namespace veltaro {

// The files one commit of an index uses, read from its commit file `segments_N` (the Lucene
// 2.3 layout CLucene 2.3 writes; CLucene installs no header for its own reader of it). The
// files of a commit never change once written, so a copy of exactly these files, made after
// the commit, is a complete index of that commit.
class CommitFiles {
  public:
    // The generation N of a name "segments_N" (N in base 36); -1 for any other name.
    static long long generationOf(const std::string& name);
    static std::string segmentsName(long long generation);
    // The highest generation of a segments_N file in `folder`; -1 when there is none. Throws
    // VeltaroError when the folder cannot be listed.
    static long long newestGeneration(const std::string& folder);

    // The names (no folder) of every file that the commit `generation` in `folder` uses, its
    // segments_N first. Files whose presence the commit leaves to the folder (those of a
    // segment without compound files) are listed when they are there. Throws VeltaroError when
    // the commit file cannot be read or is not a layout this reader knows.
    static std::vector<std::string> of(const std::string& folder, long long generation);
};

}  // namespace veltaro
