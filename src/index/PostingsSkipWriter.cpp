/*
 * Collects one term's skip entries in memory, a byte buffer for each level, and writes them out in
 * one go. A term begins with reset, which sets the starting point of the deltas; add then appends
 * entries, and write copies the buffers without clearing them, so the next term needs its own
 * reset.
 */
#include "index/PostingsSkipWriter.h"

#include <algorithm>
#include <cmath>

namespace veltaro {

PostingsSkipWriter::PostingsSkipWriter(std::int32_t documents) {
    // In single precision, as the library computes it: the count decides the file's bytes.
    std::int32_t count = 0;
    if (documents > 0) {
        // Floor of the base-16 logarithm: 5000 documents give about 3.07, so 3 levels; fewer than
        // 16 give none.
        count = static_cast<std::int32_t>(
            std::floor(std::log(static_cast<float>(documents)) / std::log(static_cast<float>(kInterval))));
    }
    levels_.resize(static_cast<std::size_t>(std::min(count, kMaxLevels)));
}

void PostingsSkipWriter::reset(std::int64_t freqPointer, std::int64_t proxPointer) {
    for (Level& level : levels_) {
        level.bytes.clear();
        level.lastDoc = 0;
        level.lastFreqPointer = freqPointer;
        level.lastProxPointer = proxPointer;
    }
}

void PostingsSkipWriter::add(std::int32_t count, std::int32_t doc, std::int64_t freqPointer,
                             std::int64_t proxPointer) {
    // The levels reached are the times 16 divides the count: 256 goes 256, 16, 1 and gets entries
    // on levels 0 and 1, while 48 gets one on level 0 alone.
    std::size_t reached = 0;
    while (count % kInterval == 0 && reached < levels_.size()) {
        ++reached;
        count /= kInterval;
    }
    std::uint64_t childPointer = 0;
    for (std::size_t i = 0; i < reached; ++i) {
        Level& level = levels_[i];
        variable(level.bytes, static_cast<std::uint32_t>(doc - level.lastDoc));
        variable(level.bytes,
                 static_cast<std::uint32_t>(static_cast<std::int32_t>(freqPointer - level.lastFreqPointer)));
        variable(level.bytes,
                 static_cast<std::uint32_t>(static_cast<std::int32_t>(proxPointer - level.lastProxPointer)));
        level.lastDoc = doc;
        level.lastFreqPointer = freqPointer;
        level.lastProxPointer = proxPointer;
        // Taken before this level's own child pointer is appended, so it marks the end of the
        // three deltas; the level above stores it.
        const std::uint64_t newChildPointer = level.bytes.size();
        if (i != 0) {
            variable(level.bytes, childPointer);
        }
        childPointer = newChildPointer;
    }
}

std::int64_t PostingsSkipWriter::write(IndexFileWriter& frq) {
    const std::int64_t start = frq.position();
    if (levels_.empty()) {
        return start;
    }
    // An empty level is left out, its length included.
    for (std::size_t i = levels_.size() - 1; i > 0; --i) {
        const std::vector<std::uint8_t>& bytes = levels_[i].bytes;
        if (!bytes.empty()) {
            frq.vlong(static_cast<std::int64_t>(bytes.size()));
            frq.bytes(bytes.data(), bytes.size());
        }
    }
    frq.bytes(levels_[0].bytes.data(), levels_[0].bytes.size());
    return start;
}

void PostingsSkipWriter::variable(std::vector<std::uint8_t>& to, std::uint64_t value) {
    while (value > 0x7f) {
        to.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    to.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace veltaro
