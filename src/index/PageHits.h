#pragma once

#include <CLucene.h>

#include <cstdint>
#include <span>
#include <vector>

namespace veltaro {

// The hits of one page of a search: the total number of hits, and the document numbers of the
// hits at positions first to end - 1 in the order of the search (by relevance: the score, ties
// by document number; newest first: last_modified's text order descending, ties by document
// number). Only hits with a score above 0 are counted and ranked, and only the first `end` of
// them are ranked, never more; the answer is the one the library's growing hit list gives for
// the same positions (newest first: sorted by last_modified as STRING reversed, then by
// document number).
struct PageHits {
    std::int64_t total = 0;
    std::vector<int32_t> numbers;

    // By relevance: the library's top documents of the search.
    static PageHits byRelevance(lucene::search::IndexSearcher& searcher, lucene::search::Query& query,
                                std::int64_t first, std::int64_t end);

    // Newest first. `order` holds, for each document of the searcher's reader, the rank of its
    // last_modified among the field's texts (newestFirstOrder of that reader). The hits are
    // ranked in a bounded heap of plain keys, without a sorted hit queue.
    static PageHits newestFirst(lucene::search::IndexSearcher& searcher, lucene::search::Query& query,
                                std::span<const int32_t> order, std::int64_t first, std::int64_t end);

    // For each document of `reader`, the rank of its last_modified among the field's texts in
    // text order (0: the document has none), from the library's field cache: the order its own
    // sorted searches use. The cache builds it on the first call for a reader, which must not
    // race with another call for the same reader; it stays valid until the reader is closed.
    static std::span<const int32_t> newestFirstOrder(lucene::index::IndexReader& reader);
};

}  // namespace veltaro
