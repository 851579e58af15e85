/*
 * Conversion goes one code point at a time through Utf8, so a damaged sequence costs U+FFFD and
 * never stops the rest.
 */
#include "base/WideText.h"

#include "base/Utf8.h"

namespace veltaro {

std::wstring WideText::fromUtf8(std::string_view text) {
    std::wstring out;
    // A code point takes at least one byte, so the byte count is room enough.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        out += static_cast<wchar_t>(Utf8::next(text, pos));
    }
    return out;
}

std::string WideText::toUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        Utf8::append(out, static_cast<char32_t>(c));
    }
    return out;
}

std::string WideText::toUtf8(const wchar_t* text) {
    return text == nullptr ? std::string() : toUtf8(std::wstring_view(text));
}

}  // namespace veltaro
