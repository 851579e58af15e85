/*
 * Encodes numbers and texts into a 64 KB buffer that drain passes on to an IndexFileOutput.
 * Seeking and closing drain first, so the output's position and the buffered bytes stay in step.
 */
#include "index/IndexFileWriter.h"

#include <cstring>

namespace veltaro {

IndexFileWriter::IndexFileWriter(const std::string& path) : output_(path), buffer_(kBufferSize) {}

void IndexFileWriter::drain() {
    if (used_ > 0) {
        // A full buffer is larger than the output's own, so it goes to the file without being
        // copied again.
        output_.writeBytes(buffer_.data(), static_cast<int32_t>(used_));
        used_ = 0;
    }
}

void IndexFileWriter::bytes(const void* from, std::size_t count) {
    const auto* next = static_cast<const std::uint8_t*>(from);
    while (count > 0) {
        if (used_ == kBufferSize) {
            drain();
        }
        const std::size_t piece = std::min(count, kBufferSize - used_);
        std::memcpy(buffer_.data() + used_, next, piece);
        used_ += piece;
        next += piece;
        count -= piece;
    }
}

void IndexFileWriter::int32(std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    // Highest byte first: 258 is written as 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) {
        byte(static_cast<std::uint8_t>(bits >> shift));
    }
}

void IndexFileWriter::int64(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) {
        byte(static_cast<std::uint8_t>(bits >> shift));
    }
}

void IndexFileWriter::chars(const wchar_t* text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto code = static_cast<std::int32_t>(text[i]);
        if (code >= 0x01 && code <= 0x7f) {
            byte(static_cast<std::uint8_t>(code));
        } else if ((code >= 0x80 && code <= 0x7ff) || code == 0) {
            byte(static_cast<std::uint8_t>(0xc0 | (code >> 6)));
            byte(static_cast<std::uint8_t>(0x80 | (code & 0x3f)));
        } else {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes e2 82 ac.
            byte(static_cast<std::uint8_t>(0xe0 | (static_cast<std::uint32_t>(code) >> 12)));
            byte(static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3f)));
            byte(static_cast<std::uint8_t>(0x80 | (code & 0x3f)));
        }
    }
}

void IndexFileWriter::string(const std::wstring& text) {
    string(text.data(), text.size());
}

void IndexFileWriter::string(const wchar_t* text, std::size_t count) {
    // The count is of characters, not bytes: a lone U+00E9 is written as 1, then c3 a9.
    vint(static_cast<std::int32_t>(count));
    chars(text, count);
}

void IndexFileWriter::seek(std::int64_t position) {
    // Bytes still buffered belong to the old position and would otherwise land at the new one.
    drain();
    output_.seek(position);
}

void IndexFileWriter::close() {
    drain();
    output_.close();
}

}  // namespace veltaro
