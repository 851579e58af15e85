#pragma once

#include <cstdint>
#include <string>

namespace veltaro {

// What /health and /metrics tell of the search index, read from the index itself (no
// database needed). Requires IndexBuilder::setup.
class IndexStatistics {
  public:
    struct Snapshot {
        std::int64_t documents = 0;   // live documents, deletions not counted
        std::int64_t segments = 0;    // segments of the last commit
        std::int64_t version = 0;     // the commit's version, which every commit raises
        std::uint64_t sizeBytes = 0;  // the files of the index directory
    };

    // Throws VeltaroError when the index cannot be read.
    static Snapshot read();
    // The number of segments that the commit file `path` (a segments_N file) lists.
    static std::int64_t segmentsIn(const std::string& path);
};

}  // namespace veltaro
