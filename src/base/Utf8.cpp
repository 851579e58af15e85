/*
 * Checks, repairs, decodes and encodes UTF-8. wellFormedPrefix() is the base of the reading side:
 * it reports how many bytes from a position fit a sequence and whether that sequence is complete.
 * Validation stops at the first incomplete one, while replaceInvalid() and next() put U+FFFD in
 * its place and step over the same number of bytes, so both split bad input alike. append() is the
 * reverse of next() for valid code points.
 */
#include "base/Utf8.h"

namespace veltaro {

namespace {

// The length a sequence starting with `first` must have, and the range its second byte must
// be in (overlong forms, surrogates and code points above U+10FFFF excluded); 0 for a byte
// that cannot start a sequence of more than one byte.
std::size_t expectedLength(unsigned char first, unsigned char& low, unsigned char& high) {
    // The range of an ordinary continuation byte; four first bytes narrow it below.
    low = 0x80;
    high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of code points below
    // 0x80.
    if (first >= 0xC2 && first <= 0xDF) {
        return 2;
    }
    if (first >= 0xE0 && first <= 0xEF) {
        if (first == 0xE0)
            low = 0xA0;  // overlong
        if (first == 0xED)
            high = 0x9F;  // surrogates
        return 3;
    }
    if (first >= 0xF0 && first <= 0xF4) {
        if (first == 0xF0)
            low = 0x90;  // overlong
        if (first == 0xF4)
            high = 0x8F;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::size_t Utf8::sequenceLength(std::string_view bytes, std::size_t pos) {
    std::size_t complete = 0;
    wellFormedPrefix(bytes, pos, complete);
    return complete;
}

std::size_t Utf8::wellFormedPrefix(std::string_view bytes, std::size_t pos, std::size_t& complete) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    complete = 0;
    // Reads without a bounds check, so pos must be below bytes.size().
    const unsigned char first = at(pos);
    if (first < 0x80) {
        complete = 1;
        return 1;
    }
    unsigned char low = 0;
    unsigned char high = 0;
    const std::size_t length = expectedLength(first, low, high);
    if (length == 0) {
        return 0;
    }
    // The first byte is already accepted, so a valid start cut off by the end of the input still
    // gives a prefix of 1.
    std::size_t taken = 1;
    while (taken < length && pos + taken < bytes.size()) {
        const unsigned char next = at(pos + taken);
        // Only the second byte has the narrowed range. In ED A0 80, A0 exceeds the limit of 9F, so
        // the prefix is 1 and complete stays 0.
        const bool fits = taken == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!fits) {
            break;
        }
        ++taken;
    }
    if (taken == length) {
        complete = length;
    }
    return taken;
}

bool Utf8::isValid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t length = sequenceLength(bytes, pos);
        if (length == 0) {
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
        std::size_t complete = 0;
        const std::size_t prefix = wellFormedPrefix(bytes, pos, complete);
        if (complete == 0) {
            // One replacement for the longest start of a well-formed sequence (at least
            // one byte), as a UTF-8 reader does.
            out += "\xEF\xBF\xBD";
            // Moves on by at least one byte, or the loop would never end. E2 82 41 has a prefix of
            // 2, so it gives one U+FFFD and then "A".
            pos += prefix == 0 ? 1 : prefix;
        } else {
            out.append(bytes, pos, complete);
            pos += complete;
        }
    }
    return out;
}

char32_t Utf8::next(std::string_view bytes, std::size_t& pos) {
    std::size_t complete = 0;
    const std::size_t prefix = wellFormedPrefix(bytes, pos, complete);
    // A result of 0xFFFD does not prove bad input, as the text may hold that character itself; pos
    // moves forward either way.
    if (complete == 0) {
        pos += prefix == 0 ? 1 : prefix;
        return 0xFFFD;
    }
    auto at = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[pos + i]));
    };
    char32_t code = 0;
    switch (complete) {
        case 1:
            code = at(0);
            break;
        case 2:
            code = ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
            break;
        case 3:
            // The masks strip the marker bits. For E2 82 AC the parts are 0x2000, 0x80 and 0x2C,
            // together U+20AC.
            code = ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
            break;
        default:
            code = ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
            break;
    }
    pos += complete;
    return code;
}

void Utf8::append(std::string& out, char32_t code) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so they are replaced and the output
    // stays well-formed.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        code = 0xFFFD;
    }
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9. The longer forms add further groups
        // of six bits in the same way.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace veltaro
