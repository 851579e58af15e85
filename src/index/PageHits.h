#pragma once

#include <CLucene.h>

#include <cstdint>
#include <vector>

namespace veltaro {

// The hits of one page of a search: the total number of hits, and the document numbers of the
// hits at positions first to end - 1 in the order of the search (by relevance: the score, ties
// by document number; sorted: the sort's fields). Only the first `end` hits are ranked (the
// library's top documents of a search, or its sorted hit queue), never more; the answer is the
// one the library's growing hit list gives for the same positions.
//
// A sorted search reads the field cache of the searcher's reader: the caller holds whatever
// guards it.
struct PageHits {
    std::int64_t total = 0;
    std::vector<int32_t> numbers;

    static PageHits search(lucene::search::IndexSearcher& searcher, lucene::search::Query& query,
                           const lucene::search::Sort* sort, std::int64_t first, std::int64_t end);
};

}  // namespace veltaro
