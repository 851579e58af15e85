#include "base/PropertiesReader.h"

#include "base/Utf8.h"
#include "base/VeltaroError.h"

#include <cstdint>
#include <vector>

namespace veltaro {

namespace {

bool isBlank(char32_t c) {
    return c == ' ' || c == '\t' || c == '\f';
}

int hexValue(char32_t c) {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Decodes the escapes of one key or value and encodes the 16-bit characters as UTF-8
// (a surrogate pair becomes one character, a lone surrogate U+FFFD).
std::string convert(const std::vector<char32_t>& line, std::size_t begin, std::size_t end) {
    std::vector<char16_t> units;
    units.reserve(end - begin);
    std::size_t i = begin;
    while (i < end) {
        char32_t c = line[i++];
        if (c != '\\') {
            // Characters come from single bytes, at most 0xFF, so narrowing to 16 bits loses
            // nothing.
            units.push_back(static_cast<char16_t>(c));
            continue;
        }
        if (i >= end) {
            break;  // a lone trailing backslash stands for nothing
        }
        c = line[i++];
        switch (c) {
            case 't':
                units.push_back(u'\t');
                break;
            case 'n':
                units.push_back(u'\n');
                break;
            case 'r':
                units.push_back(u'\r');
                break;
            case 'f':
                units.push_back(u'\f');
                break;
            case 'u': {
                std::uint32_t value = 0;
                for (int k = 0; k < 4; ++k) {
                    // Running out of characters counts as a bad digit, so an escape cut short by
                    // the end of the key or value throws as well.
                    int digit = i < end ? hexValue(line[i]) : -1;
                    if (digit < 0) {
                        throw VeltaroError("Malformed \\uxxxx encoding.");
                    }
                    value = value * 16 + static_cast<std::uint32_t>(digit);
                    ++i;
                }
                units.push_back(static_cast<char16_t>(value));
                break;
            }
            default:
                units.push_back(static_cast<char16_t>(c));
                break;
        }
    }
    std::string out;
    out.reserve(units.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        char32_t u = units[k];
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 &&
            units[k + 1] <= 0xDFFF) {
            Utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
            ++k;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            Utf8::append(out, 0xFFFD);
        } else {
            Utf8::append(out, u);
        }
    }
    return out;
}

void parseLogicalLine(const std::vector<char32_t>& line, const PropertiesReader::Sink& sink) {
    const std::size_t limit = line.size();
    std::size_t keyLen = 0;
    // Stays at the end when no separator or blank is found, so a line with only a key gets an
    // empty value.
    std::size_t valueStart = limit;
    bool hasSeparator = false;
    bool precedingBackslash = false;
    while (keyLen < limit) {
        char32_t c = line[keyLen];
        if ((c == '=' || c == ':') && !precedingBackslash) {
            valueStart = keyLen + 1;
            hasSeparator = true;
            break;
        }
        if (isBlank(c) && !precedingBackslash) {
            valueStart = keyLen + 1;
            break;
        }
        // Toggled, not just set, because a backslash that is itself escaped escapes nothing: in
        // a\=b the '=' belongs to the key, in a\\=b it ends the key.
        precedingBackslash = (c == '\\') ? !precedingBackslash : false;
        ++keyLen;
    }
    // Skips blanks and at most one separator. In "key = v" the blank ended the key, so the '=' is
    // skipped here; in "a==b" the first '=' was already taken and the value is "=b".
    while (valueStart < limit) {
        char32_t c = line[valueStart];
        if (!isBlank(c)) {
            if (!hasSeparator && (c == '=' || c == ':')) {
                hasSeparator = true;
            } else {
                break;
            }
        }
        ++valueStart;
    }
    // Both sides are converted before the sink is called, so a malformed escape in the value hands
    // over nothing of its entry.
    std::string key = convert(line, 0, keyLen);
    std::string value = convert(line, valueStart, limit);
    sink(key, value);
}

}  // namespace

void PropertiesReader::read(std::string_view bytes, const Sink& sink) {
    std::vector<char32_t> line;
    std::size_t pos = 0;
    const std::size_t n = bytes.size();
    // Goes through unsigned char because plain char may be signed: the byte 0xE9 must become 0xE9,
    // not a sign-extended huge value.
    auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };

    while (pos < n) {
        // One logical line: natural lines joined by continuation.
        line.clear();
        bool skipBlank = true;
        bool newLogicalLine = true;
        bool comment = false;
        bool precedingBackslash = false;
        bool ended = false;
        while (pos < n) {
            char32_t c = at(pos++);
            if (skipBlank) {
                if (isBlank(c))
                    continue;
                // Happens when the text so far was only a continuing backslash, since removed. The
                // line is still empty, so no entry is handed over.
                if (line.empty() && !newLogicalLine && (c == '\n' || c == '\r')) {
                    // An empty continuation line ends the entry.
                    if (c == '\r' && pos < n && at(pos) == '\n')
                        ++pos;
                    ended = true;
                    break;
                }
                skipBlank = false;
            }
            // Cleared at the first character that is not blank and not set again by a
            // continuation, so a '#' that starts a continued line is data, not a comment.
            if (newLogicalLine) {
                newLogicalLine = false;
                if (c == '\n' || c == '\r') {
                    // Empty natural line: ignored.
                    if (c == '\r' && pos < n && at(pos) == '\n')
                        ++pos;
                    skipBlank = true;
                    newLogicalLine = true;
                    continue;
                }
                if (c == '#' || c == '!') {
                    comment = true;
                }
            }
            if (c == '\n' || c == '\r') {
                if (c == '\r' && pos < n && at(pos) == '\n')
                    ++pos;
                // Tested before the backslash, so a comment ending in one does not swallow the
                // next line.
                if (comment) {
                    ended = true;
                    break;
                }
                // True only after an odd number of backslashes. A line ending in two holds an
                // escaped backslash and ends here.
                if (precedingBackslash) {
                    line.pop_back();  // the continuing backslash
                    precedingBackslash = false;
                    // Drops the leading white space of the next natural line.
                    skipBlank = true;
                    continue;
                }
                ended = true;
                break;
            }
            line.push_back(c);
            precedingBackslash = (c == '\\') ? !precedingBackslash : false;
        }
        (void)ended;
        if (comment) {
            continue;
        }
        // Also reached when the text ends without a line end, so the last entry is not lost.
        if (!line.empty() || !newLogicalLine) {
            if (!line.empty() && precedingBackslash && pos >= n) {
                line.pop_back();  // a continuation at the very end of the text
            }
            if (!line.empty()) {
                parseLogicalLine(line, sink);
            }
        }
    }
}

}  // namespace veltaro
