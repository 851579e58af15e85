#pragma once

#include <string>
#include <string_view>

namespace veltaro {

// The one place where text crosses between the server (UTF-8) and CLucene (TCHAR, which is
// wchar_t holding UTF-32 on Linux). Malformed UTF-8 becomes U+FFFD (by the rule of
// Utf8::replaceInvalid) instead of failing, so a damaged lesson body still gets indexed.
class WideText {
  public:
    static std::wstring fromUtf8(std::string_view text);
    static std::string toUtf8(std::wstring_view text);
    // A null pointer gives the empty string.
    static std::string toUtf8(const wchar_t* text);
};

}  // namespace veltaro
