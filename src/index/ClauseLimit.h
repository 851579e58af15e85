#pragma once

#include <CLucene.h>

#include <cstddef>

namespace veltaro {

// The library's limit on the clauses of one boolean query (1024), checked before a query is
// searched. Prefix, wildcard and term-range parts are rewritten by the library into one
// clause per matching index term; past the limit the rewrite throws and loses what it had
// built (about 200 KB per search), so a query that would get there is refused first, by
// counting the terms each such part names, and never reaches the library's rewrite.
class ClauseLimit {
  public:
    // Throws VeltaroError "Too Many Clauses" (the library's own words) when a part of `query`
    // would expand past the limit on `reader`. Library failures are VeltaroError too.
    static void check(lucene::search::Query& query, lucene::index::IndexReader& reader);

    // The number of clauses the rewrite of one prefix, wildcard or range part would make,
    // counted up to limit + 1; 0 for any other kind of query.
    static std::size_t expansions(lucene::search::Query& query, lucene::index::IndexReader& reader,
                                  std::size_t limit);
};

}  // namespace veltaro
