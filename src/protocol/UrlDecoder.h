#pragma once

#include "base/VeltaroError.h"

#include <string>
#include <string_view>

namespace veltaro {

// Decoding of query-string values: "+" is a space, "%" and two hexadecimal digits is one
// byte, and every run of such bytes must be well-formed UTF-8.
class UrlDecoder {
  public:
    // Throws VeltaroError for a "%" not followed by two hexadecimal digits and for a run
    // of escaped bytes that is not well-formed UTF-8.
    static std::string decode(std::string_view text);
};

}  // namespace veltaro
