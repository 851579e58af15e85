#pragma once

#include <optional>
#include <string>

namespace veltaro {

// The plain text of an HTML lesson or comment body, as indexed in `contents`.
class HtmlToText {
  public:
    // The text of the first `body` element of `html` (UTF-8): text nodes joined directly,
    // each element's text followed by one space, comments and the like skipped, entities
    // resolved, no-break spaces turned into ordinary spaces. Empty when there is no `body`;
    // nullopt when the parsed document has no root element (Tidy infers `html` even for
    // empty input, so this is rare). Throws VeltaroError when Tidy cannot parse at all.
    // Safe from any thread: every call makes its own parser.
    static std::optional<std::string> toText(const std::string& html);
};

}  // namespace veltaro
