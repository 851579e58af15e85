#pragma once

#include "index/IndexFileOutput.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veltaro {

// Writes one index file in the numbers and characters of Lucene 2.3's files, byte for byte as
// CLucene's IndexOutput writes them, through a buffer of its own (no virtual call per byte).
// Write failures are IndexFileOutput's: the CLuceneError naming the file, the machine fault
// remembered for the thread.
class IndexFileWriter {
  public:
    // Creates `path`, or empties an existing file.
    explicit IndexFileWriter(const std::string& path);
    IndexFileWriter(const IndexFileWriter&) = delete;
    IndexFileWriter& operator=(const IndexFileWriter&) = delete;

    void byte(std::uint8_t b) {
        if (used_ == kBufferSize) {
            drain();
        }
        buffer_[used_++] = b;
    }
    void bytes(const void* from, std::size_t count);
    void int32(std::int32_t value);
    void int64(std::int64_t value);
    // Seven bits a byte, the lowest first.
    void vint(std::int32_t value) { variable(static_cast<std::uint32_t>(value)); }
    void vlong(std::int64_t value) { variable(static_cast<std::uint64_t>(value)); }
    // `count` characters in CLucene's one to three bytes each (a character above U+FFFF keeps
    // only what three bytes hold, as the library writes it).
    void chars(const wchar_t* text, std::size_t count);
    // A count of characters, then the characters.
    void string(const std::wstring& text);
    void string(const wchar_t* text, std::size_t count);

    // Where the next byte goes.
    std::int64_t position() const { return output_.getFilePointer() + static_cast<std::int64_t>(used_); }
    // Moves the writing to `position` (to rewrite a header once the rest is known).
    void seek(std::int64_t position);
    // Writes what is buffered and closes the file; the file is complete only after this.
    void close();

  private:
    template <typename Unsigned>
    void variable(Unsigned value) {
        while (value > 0x7f) {
            byte(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
            value >>= 7;
        }
        byte(static_cast<std::uint8_t>(value));
    }
    void drain();

    static constexpr std::size_t kBufferSize = 65536;
    IndexFileOutput output_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
};

}  // namespace veltaro
