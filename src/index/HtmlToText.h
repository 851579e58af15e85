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
    //
    // A body made only of plain paragraphs (see paragraphsText) is not given to the parser:
    // its text is what the parser would give, read directly.
    static std::optional<std::string> toText(const std::string& html);

    // The parser's way, for every body (what toText gives; tests compare both ways).
    static std::optional<std::string> toTextByParser(const std::string& html);

    // The text of a body that is nothing but paragraphs, "<p>" text "</p>" one after the other
    // with nothing between them, each text non-empty, without markup, entities, control
    // characters or runs of spaces, not beginning or ending with a space, of printable ASCII
    // and the characters from U+00A1 to U+1FFF and from U+2070 to U+2FFF and U+3001 to U+D7FF
    // in well-formed UTF-8 (no no-break space, no Unicode spaces or separators: U+1680 and
    // U+180E are left out too): each text
    // followed by one space. Nullopt for any other body.
    static std::optional<std::string> paragraphsText(const std::string& html);
};

}  // namespace veltaro
