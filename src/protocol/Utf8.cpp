/*
 * Checks and repairs UTF-8 by stepping from one sequence to the next. Both the check and the
 * repair rest on one scanner, so they agree on what is well-formed.
 */
#include "protocol/Utf8.h"

namespace veltaro {

// Returns 1 to 4, or 0 for a sequence that is ill-formed or cut short; `pos` must be below the
// size of `bytes`. The first byte fixes the length and the range of the second byte. ED A0 80 has
// length 3, but A0 is above 9F, so the result is 0.
std::size_t Utf8::sequenceLength(std::string_view bytes, std::size_t pos) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char first = at(pos);
    if (first < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0)
            low = 0xA0;  // overlong
        if (first == 0xED)
            high = 0x9F;  // surrogates
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0)
            low = 0x90;  // overlong
        if (first == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // Must precede the reads below, which would otherwise run past the end.
    if (pos + length > bytes.size()) {
        return 0;
    }
    const unsigned char second = at(pos + 1);
    if (second < low || second > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        const unsigned char next = at(pos + i);
        if (next < 0x80 || next > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool Utf8::isValid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t length = sequenceLength(bytes, pos);
        if (length == 0) {
            // Stopping here also matters for the loop, as a length of 0 would never advance it.
            return false;
        }
        pos += length;
    }
    return true;
}

std::string Utf8::replaceInvalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t length = sequenceLength(bytes, pos);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so that valid text right after it survives: E2 82 41 becomes
            // two replacement characters and "A".
            ++pos;
        } else {
            out.append(bytes, pos, length);
            pos += length;
        }
    }
    return out;
}

}  // namespace veltaro
