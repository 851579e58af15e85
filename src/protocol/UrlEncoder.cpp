/*
 * Escapes text for use as a query-string value, byte by byte, so a multi-byte character becomes
 * several escapes.
 */
#include "protocol/UrlEncoder.h"

namespace veltaro {

std::string UrlEncoder::encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, because a negative char would give a negative index into kHex below. Byte 0xE9
        // splits into 14 and 9 and becomes %E9.
        const auto byte = static_cast<unsigned char>(ch);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

}  // namespace veltaro
