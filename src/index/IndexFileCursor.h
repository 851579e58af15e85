#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "index/IndexFileSlice.h"

namespace veltaro {

// Reads the numbers and texts of a slice of an index file from a place in it, a buffer at a
// time. Reading past the slice's end fails with CLucene's "read past EOF" (CLuceneError).
class IndexFileCursor {
  public:
    IndexFileCursor(const IndexFileSlice& slice, std::int64_t position) : slice_(slice), next_(position) {}

    std::uint8_t byte() {
        if (at_ == filled_) {
            fill();
        }
        return buffer_[at_++];
    }
    std::int32_t int32();
    std::int64_t int64();
    std::int32_t vint();
    std::int64_t vlong();
    // `count` characters as CLucene writes them.
    void chars(wchar_t* into, std::int32_t count);
    // A count of characters, then the characters. Throws VeltaroError on a damaged count.
    std::wstring string();
    // Where the next byte is read, from the slice's start.
    std::int64_t position() const { return next_ - static_cast<std::int64_t>(filled_ - at_); }

  private:
    void fill();

    const IndexFileSlice& slice_;
    std::int64_t next_;
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    std::uint8_t buffer_[4096];
};

}  // namespace veltaro
