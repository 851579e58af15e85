#pragma once

#include "base/VeltaroError.h"
#include "protocol/GetResult.h"

#include <string>
#include <string_view>
#include <vector>

namespace veltaro {

// Turns a request line ("GET /search?qll=a+b&pg=2 HTTP/1.0") into a GetResult. The method
// and version are not checked and no header is read.
//
// Every split cuts at each separator, keeps empty pieces at the start and between
// adjacent separators, and drops empty pieces at the end; a text without any separator is
// one piece (also when empty), a text made only of separators gives none.
class GetParser {
  public:
    // Throws VeltaroError for a line of fewer than two white-space separated pieces, a
    // target made only of "?", a query piece made only of "=", and a value that does not
    // URL-decode (UrlDecoder).
    static GetResult parse(std::string_view line);

    // The split described above. `isSeparator` decides on single characters.
    static std::vector<std::string> split(std::string_view text, bool (*isSeparator)(char));
};

}  // namespace veltaro
