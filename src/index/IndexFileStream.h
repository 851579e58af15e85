#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/IndexBytes.h"
#include "index/IndexFileSlice.h"
#include "index/IndexFileWriter.h"

namespace veltaro {

// Reads a slice of an index file mostly front to back through a large buffer of its own, for
// a merge that walks whole files: a move to another place stays in the buffer when it can.
// Reading past the slice's end fails with CLucene's "read past EOF" (CLuceneError).
class IndexFileStream {
  public:
    // Throws VeltaroError when the slice has no file: the file `name` is not there.
    IndexFileStream(IndexFileSlice slice, std::size_t bufferSize, const std::string& name);
    IndexFileStream(const IndexFileStream&) = delete;
    IndexFileStream& operator=(const IndexFileStream&) = delete;

    std::uint8_t byte() {
        if (at_ == filled_) {
            fill();
        }
        return buffer_[at_++];
    }
    std::int32_t int32() { return static_cast<std::int32_t>(IndexBytes::bigEndian<std::uint32_t>(*this)); }
    std::int64_t int64() { return static_cast<std::int64_t>(IndexBytes::bigEndian<std::uint64_t>(*this)); }
    std::int32_t vint() {
        if (at_ < filled_ && buffer_[at_] < 0x80) {
            return buffer_[at_++];
        }
        return static_cast<std::int32_t>(IndexBytes::variable<std::uint32_t>(*this));
    }
    std::int64_t vlong() { return static_cast<std::int64_t>(IndexBytes::variable<std::uint64_t>(*this)); }
    void chars(wchar_t* into, std::int32_t count) { IndexBytes::chars(*this, into, count); }

    // Passes over `count` numbers of seven bits a byte.
    void skipVariables(std::int32_t count);
    // Copies `count` numbers of seven bits a byte to `to` as they are.
    void copyVariables(std::int32_t count, IndexFileWriter& to) {
        if (count > kFewNumbers) {
            copyMany(count, to);
            return;
        }
        while (count > 0) {
            const std::uint8_t b = byte();
            to.byte(b);
            count -= b < 0x80 ? 1 : 0;
        }
    }

    // For a reader that decodes straight from the buffer: the bytes buffered from the current
    // place on, at least `count` of them unless the slice ends first (then all that are left,
    // maybe 0); here() is the first of them, and advance() moves past those used.
    std::size_t window(std::size_t count);
    const std::uint8_t* here() const { return buffer_.data() + at_; }
    void advance(std::size_t count) { at_ += count; }

    // The length of the slice.
    std::int64_t length() const { return slice_.length; }
    // The place of the next byte in the slice.
    std::int64_t position() const { return start_ + static_cast<std::int64_t>(at_); }
    void seek(std::int64_t position);

  private:
    // Up to this many numbers are copied a byte at a time, more in blocks.
    static constexpr std::int32_t kFewNumbers = 8;

    void copyMany(std::int32_t count, IndexFileWriter& to);
    void fill();

    IndexFileSlice slice_;
    std::vector<std::uint8_t> buffer_;
    std::int64_t start_ = 0;  // the slice's place of buffer_[0]
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace veltaro
