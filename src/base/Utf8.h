#pragma once

#include <string>
#include <string_view>

namespace veltaro {

// UTF-8 checks for text that arrives from the network, and the one UTF-8 decoder and encoder.
class Utf8 {
  public:
    // Appends `code` in UTF-8; a surrogate or a value above U+10FFFF becomes U+FFFD.
    static void append(std::string& out, char32_t code);
    // True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points
    // above U+10FFFF).
    static bool isValid(std::string_view bytes);
    // `bytes` with every ill-formed sequence replaced by U+FFFD, as a UTF-8 reader does:
    // one U+FFFD for each longest start of a well-formed sequence, or for a single byte.
    static std::string replaceInvalid(std::string_view bytes);

    // The code point that starts at `pos`, which moves past it. An ill-formed sequence gives
    // U+FFFD for its longest well-formed start (at least one byte), the rule of
    // `replaceInvalid`. `pos` must be below `bytes.size()`.
    static char32_t next(std::string_view bytes, std::size_t& pos);

  private:
    // The length of the well-formed sequence starting at `pos`, or 0.
    static std::size_t sequenceLength(std::string_view bytes, std::size_t pos);
    // The number of bytes from `pos` that begin a well-formed sequence (0 for a byte that
    // begins none); `complete` is the sequence's length when it is whole, else 0.
    static std::size_t wellFormedPrefix(std::string_view bytes, std::size_t pos, std::size_t& complete);
};

}  // namespace veltaro
