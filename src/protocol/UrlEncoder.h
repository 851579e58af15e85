#pragma once

#include <string>
#include <string_view>

namespace veltaro {

// Encoding of a query-string value for a request this side sends: ASCII letters, digits and
// "-", "_", "." stay as they are, every other byte becomes "%" and two upper-case hexadecimal
// digits. UrlDecoder::decode gives back the text for every well-formed UTF-8 input.
class UrlEncoder {
  public:
    static std::string encode(std::string_view text);
};

}  // namespace veltaro
