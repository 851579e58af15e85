#pragma once

#include "index/LessonSearch.h"
#include "protocol/DateRange.h"
#include "protocol/GetResult.h"

#include <optional>
#include <ostream>
#include <string>

namespace veltaro {

// The /search command: the user's full-text search over the one index of all profiles,
// limited to what the user's roles let them see, sorted, paged and highlighted.
//
// Body (every line ends with CR LF): "total:" + hits, "page:" + page, then per hit of the
// page a record line (lessons and comments only) and an excerpt line; "EMPTY" without a
// line end as the last text when the search fails.
//
// The search itself is index/LessonSearch; the user's roles come from db/ProfileRoles.
//
// Thread safety: any number of searches may run at once; each borrows its own thread's
// "search" connection.
class SearchCommand {
  public:
    // How a search went: it answered its hits, or it failed and its body ends with "EMPTY".
    enum class Outcome { Answered, Empty };

    // Every parameter of one search as the request gives them, read in one place
    // (readRequest) and checked in two steps, in this order: "pg", "tf" and the custom range
    // before the response header (readRequest), then "liu", "dsp", "qll", "lub", "typ", "ds"
    // and "srt" once the header is written (checked). An absent optional is a parameter that
    // the request lacks (a failure once it is checked).
    struct Request {
        std::optional<std::string> queryText;      // "qll"
        std::optional<std::string> sort;           // "srt": "1" newest first, else relevance
        std::optional<std::string> pageSize;       // "dsp"
        std::string category = "all";              // "cl"
        std::optional<std::string> itemType;       // "typ"
        std::optional<std::string> lastUpdatedBy;  // "lub"
        int page = 1;                              // "pg", already at least 1
        std::optional<std::string> profile;        // "ds"
        std::optional<std::string> userId;         // "liu"
        std::string timeFrame;                     // "tf"
        std::string from;                          // 14 digits or empty (custom range only)
        std::string to;                            // 14 digits or empty (custom range only)
    };

    // A request's search once every parameter has been checked: the query that LessonSearch
    // runs, and whose roles limit it.
    struct Search {
        std::string userId;   // "liu", "0" when empty
        std::string profile;  // "ds": "0" all profiles of the user
        LessonSearch::Parameters query;
    };

    // The request task's part of /search: logs "/search?" + the raw query, reads the
    // parameters, writes the text/xml response header and the body, and flushes. A missing
    // or malformed "pg", "tf" or custom-range part throws before anything is written (the
    // request task's general failure); every later failure ends the body with "EMPTY".
    static Outcome handle(const GetResult& request, std::ostream& writer);

    // Reads the parameters of a search request. Throws VeltaroError when "pg" or "tf" is
    // missing, "pg" is not a decimal number, or a custom-range part that is read is missing
    // or not a decimal number.
    static Request readRequest(const GetResult& request);

    // The second step of the checks: "liu", "dsp" (a decimal number; below 10 or above 40 it
    // is 10), "qll", "lub", "typ", "ds" and "srt", in this order, and the time frame's range
    // as of `now`. Throws VeltaroError for the first parameter that is missing or malformed.
    static Search checked(const Request& request, std::time_t now);

    // Writes the body lines of `request` to `writer`. Never throws for a failed search: a
    // query text that the parser refuses gives "EMPTY" alone and no log line; any other
    // failure logs "An error occurred while processing the search query [" + qll + "]." at
    // WARN with the error and writes "EMPTY" after what was already written.
    static Outcome search(std::ostream& writer, const Request& request);
};

}  // namespace veltaro
