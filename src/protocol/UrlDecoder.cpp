/*
 * Decodes query-string text in one pass from left to right, collecting neighbouring escapes so
 * that they are checked as UTF-8 together. A malformed escape throws, and no partial result is
 * returned.
 */
#include "protocol/UrlDecoder.h"

#include "base/Utf8.h"

namespace veltaro {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string UrlDecoder::decode(std::string_view text) {
    std::string out;
    // Enough for any input: an escape shrinks from three characters to one byte, and the rest
    // keeps its length.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
            ++i;
        } else if (c == '%') {
            std::string bytes;
            // One character may span several escapes: %C3%A9 is valid as a pair, but neither byte
            // is valid alone.
            while (i < text.size() && text[i] == '%') {
                // Both digits must exist before they are read: "%4" has size 2, and 0 + 2 >= 2
                // throws.
                if (i + 2 >= text.size()) {
                    throw VeltaroError("URLDecoder: Incomplete trailing escape (%) pattern");
                }
                int high = hexValue(text[i + 1]);
                int low = hexValue(text[i + 2]);
                if (high < 0 || low < 0) {
                    throw VeltaroError("URLDecoder: Illegal hex characters in escape (%) pattern - [" +
                                       std::string(text.substr(i, 3)) + "]");
                }
                bytes += static_cast<char>(high * 16 + low);
                i += 3;
            }
            if (!Utf8::isValid(bytes)) {
                throw VeltaroError("URLDecoder: The escaped bytes are not valid UTF-8.");
            }
            out += bytes;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace veltaro
