#pragma once

#include <cstdint>
#include <vector>

#include "index/IndexFileWriter.h"

namespace veltaro {

// The skip list of one term's postings in a `.frq` file, in levels as Lucene 2.3 writes it
// (no payloads): every 16th document of the term gets an entry on level 0, every 256th one on
// level 1 as well, and so on, as many levels as the segment's document count allows (at most
// 10). Each entry holds the delta of the document before it and of the places in `.frq` and
// `.prx` where that document's postings begin; an entry above level 0 also the place of its
// entry one level below. Written after the term's postings, the highest level first, each
// level but the lowest led by its length.
class PostingsSkipWriter {
  public:
    static constexpr std::int32_t kInterval = 16;
    static constexpr std::int32_t kMaxLevels = 10;

    // For a segment of `documents` documents.
    explicit PostingsSkipWriter(std::int32_t documents);

    // Starts the list of a term whose postings begin at these places.
    void reset(std::int64_t freqPointer, std::int64_t proxPointer);
    // Before the postings of its `count`th document (a multiple of 16) are written: `doc` is
    // the document before it, the pointers where its postings begin.
    void add(std::int32_t count, std::int32_t doc, std::int64_t freqPointer, std::int64_t proxPointer);
    // Writes the term's list to `frq`; returns where it begins.
    std::int64_t write(IndexFileWriter& frq);

  private:
    struct Level {
        std::vector<std::uint8_t> bytes;
        std::int32_t lastDoc = 0;
        std::int64_t lastFreqPointer = 0;
        std::int64_t lastProxPointer = 0;
    };

    static void variable(std::vector<std::uint8_t>& to, std::uint64_t value);

    std::vector<Level> levels_;
};

}  // namespace veltaro
