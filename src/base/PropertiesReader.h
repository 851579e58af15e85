#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace veltaro {

// The properties text format shared by the configuration file and the MESSAGE column of
// the event queue. Each input byte is one character whose code is the byte's value (the
// configuration file is ISO 8859-1; a message is read byte by byte from its UTF-8 form).
// Keys and values come out as UTF-8.
//
// Format: natural lines end at LF, CR or CR LF; leading space, tab and form feed are
// skipped; empty lines and lines starting with '#' or '!' are ignored (a comment is never
// continued); an odd number of trailing backslashes continues the line on the next one,
// less its leading white space; the key ends at the first unescaped '=', ':' or white
// space; then white space, at most one '=' or ':' and more white space are skipped, and
// the rest, trailing white space included, is the value. Escapes: \t \n \r \f, \uXXXX
// (exactly four hex digits), and a backslash before any other character keeps that
// character.
class PropertiesReader {
  public:
    using Sink = std::function<void(const std::string& key, const std::string& value)>;

    // Hands every entry to `sink` in input order. A malformed \u escape throws
    // VeltaroError("Malformed \\uxxxx encoding.") after the entries before it were handed over.
    static void read(std::string_view bytes, const Sink& sink);
};

}  // namespace veltaro
