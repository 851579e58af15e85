/*
 * Breaks a request line into path, raw query and parameters by applying one split function at four
 * levels: white space, "?", "&" and "=". Because split drops empty pieces at the end, parse has to
 * check how many pieces it got before it indexes them.
 */
#include "protocol/GetParser.h"

#include "protocol/UrlDecoder.h"

#include <map>

namespace veltaro {

namespace {

// "\s": space, tab, line feed, vertical tab, form feed, carriage return.
bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\x0B' || c == '\f' || c == '\r';
}
bool isQuestionMark(char c) {
    return c == '?';
}
bool isAmpersand(char c) {
    return c == '&';
}
bool isEquals(char c) {
    return c == '=';
}

}  // namespace

std::vector<std::string> GetParser::split(std::string_view text, bool (*isSeparator)(char)) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    bool cut = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isSeparator(text[i])) {
            pieces.emplace_back(text.substr(start, i - start));
            start = i + 1;
            cut = true;
        }
    }
    // Without a separator the text comes back whole, even when empty, so an empty query piece (as
    // in "a=1&&b=2") yields one empty name instead of an error.
    if (!cut) {
        return {std::string(text)};
    }
    pieces.emplace_back(text.substr(start));
    while (!pieces.empty() && pieces.back().empty()) {
        pieces.pop_back();
    }
    return pieces;
}

GetResult GetParser::parse(std::string_view line) {
    std::vector<std::string> words = split(line, &isWhiteSpace);
    if (words.size() < 2) {
        throw VeltaroError("The request line [" + std::string(line) + "] has no request target.");
    }
    std::vector<std::string> target = split(words[1], &isQuestionMark);
    if (target.empty()) {
        throw VeltaroError("The request target [" + words[1] + "] has no path.");
    }
    std::string path = target[0];
    // Anything after a second "?" is dropped: "/search?a=1?b=2" has the query "a=1".
    std::string query = target.size() >= 2 ? target[1] : std::string();

    std::map<std::string, std::string> parameters;
    if (!query.empty()) {
        for (const std::string& piece : split(query, &isAmpersand)) {
            std::vector<std::string> parts = split(piece, &isEquals);
            if (parts.empty()) {
                throw VeltaroError("The query parameter [" + piece + "] has no name.");
            }
            // Only exactly two parts give a value: "a" and "a=" both split into one part and
            // "a=b=c" into three, so each of them stores an empty string.
            std::string value = parts.size() == 2 ? UrlDecoder::decode(parts[1]) : std::string();
            parameters[parts[0]] = std::move(value);
        }
    }
    return GetResult(std::move(path), std::move(query), std::move(parameters));
}

}  // namespace veltaro
