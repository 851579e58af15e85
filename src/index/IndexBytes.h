#pragma once

#include <cstddef>
#include <cstdint>

namespace veltaro {

// The numbers and characters of Lucene 2.3's index files as CLucene 2.3 reads them, from any
// source of bytes that has a `byte()` giving the next one (a buffered file or a buffer).
class IndexBytes {
  public:
    template <typename Unsigned, typename Bytes>
    static Unsigned bigEndian(Bytes& bytes) {
        Unsigned value = 0;
        for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
            value = static_cast<Unsigned>((value << 8) | bytes.byte());
        }
        return value;
    }

    // Seven bits a byte, the lowest first; a set high bit means more follow.
    template <typename Unsigned, typename Bytes>
    static Unsigned variable(Bytes& bytes) {
        constexpr int kBits = static_cast<int>(sizeof(Unsigned) * 8);
        std::uint8_t b = bytes.byte();
        Unsigned value = b & 0x7f;
        for (int shift = 7; (b & 0x80) != 0; shift += 7) {
            b = bytes.byte();
            value |= static_cast<Unsigned>(static_cast<Unsigned>(b & 0x7f) << (shift % kBits));
        }
        return value;
    }

    // `count` characters as CLucene writes them: one to three bytes each, a lead byte with its
    // high bit clear alone, one with its top three bits set and two more, any other with one
    // more (CLucene's IndexInput::readChars, for bytes it does not expect as well).
    template <typename Bytes>
    static void chars(Bytes& bytes, wchar_t* into, std::int32_t count) {
        for (std::int32_t i = 0; i < count; ++i) {
            wchar_t c = bytes.byte();
            if ((c & 0x80) == 0) {
                c &= 0x7f;
            } else if ((c & 0xe0) != 0xe0) {
                c = ((c & 0x1f) << 6) | (bytes.byte() & 0x3f);
            } else {
                c = ((c & 0x0f) << 12) | ((bytes.byte() & 0x3f) << 6);
                c |= bytes.byte() & 0x3f;
            }
            into[i] = c;
        }
    }
};

}  // namespace veltaro
