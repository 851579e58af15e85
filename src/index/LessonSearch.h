#pragma once

#include "base/VeltaroError.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace lucene::search {
class ConstantScoreRangeQuery;
}

namespace veltaro {

class IndexSnapshot;

// One full-text search over the index of all profiles: the query text parsed for the body and
// the title, limited to what the caller's profiles allow and to the filters, sorted, cut into
// a page, and written as the body of a search answer (record lines and highlighted excerpts).
//
// Made in two steps so that the caller can stop early: the constructor parses the text (a text
// the parser refuses throws QueryTextError before anything else is needed), `write` searches.
//
// Body (every line ends with CR LF): "total:" + hits, "page:" + page, then per hit of the
// page a record line (lessons and comments only) and an excerpt line (up to four highlighted
// fragments joined by "...", on one line: each run of line breaks in them becomes one space).
//
// Thread safety: one object per search and thread; any number of searches may run at once.
// All failures are VeltaroError.
class LessonSearch {
  public:
    // The search text is not valid query syntax.
    class QueryTextError : public VeltaroError {
      public:
        using VeltaroError::VeltaroError;
    };

    // A profile the user may search: the whole of it, or only the tree below root 1.
    struct ProfileAccess {
        std::string profileId;
        bool wholeProfile = false;
    };

    // Required terms of a search; "0" (and "all" for the category) leaves a filter out.
    struct Filters {
        std::string lastUpdatedBy = "0";
        // Inclusive bounds on last_modified, both 14-digit times.
        std::optional<std::pair<std::string, std::string>> modified;
        std::string itemType = "0";
        std::string category = "all";
    };

    struct Page {
        int number = 1;  // from 1
        int size = 10;
        bool newestFirst = false;  // else by relevance
    };

    // One search, every part of it read and checked: the text, the filters and the page.
    struct Parameters {
        std::string text;
        Filters filters;
        Page page;
    };

    // Takes the searcher of the current commit (CurrentSearcher) and parses the parameters' text twice, for
    // the default fields contents and body_label, with AND as the default operator. A text that analyses
    // to nothing matches nothing.
    explicit LessonSearch(Parameters parameters);
    // The same on a given snapshot instead of the current one (a test's reader opened for one
    // search, to compare the shared one with); such a search is not made again on another commit.
    LessonSearch(Parameters parameters, std::shared_ptr<IndexSnapshot> snapshot);
    ~LessonSearch();
    LessonSearch(const LessonSearch&) = delete;
    LessonSearch& operator=(const LessonSearch&) = delete;

    // Searches and writes the body to `writer`; returns the number of hits. An empty `access`
    // sees nothing and writes a total of 0 without searching. A search that finds a file of its
    // commit cut short ("read past EOF", met right after a commit) is made once more on the
    // newest commit. May be called again, with other access, on the same parse and commit.
    std::int64_t write(std::ostream& writer, const std::vector<ProfileAccess>& access);

    // The inclusive range on last_modified from `lower` to `upper`. It scores every document
    // alike and, unlike a term range, never expands into one clause per distinct time, so a
    // frame over more than 1024 different times still works.
    static std::unique_ptr<lucene::search::ConstantScoreRangeQuery> dateRangeQuery(const std::string& lower,
                                                                                   const std::string& upper);

    // Highlighted terms are wrapped in these, without any escaping of the text.
    static constexpr const char* kHighlightStart = "[{_yElLoW_}]";
    static constexpr const char* kHighlightEnd = "[{/_yElLoW_}]";

  private:
    // One attempt of `write`, into `writer` as it goes.
    std::int64_t writeOnce(std::ostream& writer, const std::vector<ProfileAccess>& access);

    Parameters parameters_;
    struct State;
    std::unique_ptr<State> state_;
    bool fixedSnapshot_ = false;
};

}  // namespace veltaro
