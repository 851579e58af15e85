#include "index/PageHits.h"

#include <CLucene/search/FieldDoc.h>
#include <CLucene/search/FieldSortedHitQueue.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace veltaro {

namespace {

using lucene::search::FieldDoc;
using lucene::search::FieldSortedHitQueue;

// Fills the library's sorted hit queue as its own sorted search does: every document with a
// score above 0 is counted, and kept while it ranks among the queue's size.
class SortedCollector : public lucene::search::HitCollector {
  public:
    explicit SortedCollector(FieldSortedHitQueue& queue) : queue_(queue) {}

    void collect(const int32_t doc, const float_t score) override {
        if (score > 0.0f) {
            ++total_;
            FieldDoc* hit = _CLNEW FieldDoc(doc, score);
            if (!queue_.insert(hit)) {
                _CLDELETE(hit);
            }
        }
    }
    std::int64_t total() const { return total_; }

  private:
    FieldSortedHitQueue& queue_;
    std::int64_t total_ = 0;
};

}  // namespace

PageHits PageHits::search(lucene::search::IndexSearcher& searcher, lucene::search::Query& query,
                          const lucene::search::Sort* sort, std::int64_t first, std::int64_t end) {
    PageHits page;
    // No search ranks more hits than the index has documents; the library wants at least one.
    const std::int64_t documents = std::max<std::int64_t>(1, searcher.maxDoc());
    const auto ranked = static_cast<int32_t>(std::clamp<std::int64_t>(end, 1, documents));
    first = std::max<std::int64_t>(0, first);
    if (sort == nullptr) {
        std::unique_ptr<lucene::search::TopDocs> top(searcher._search(&query, nullptr, ranked));
        page.total = top->totalHits;
        const std::int64_t last = std::min<std::int64_t>(end, top->scoreDocsLength);
        for (std::int64_t position = first; position < last; ++position) {
            page.numbers.push_back(top->scoreDocs[position].doc);
        }
        return page;
    }
    FieldSortedHitQueue queue(searcher.getReader(), sort->getSort(), ranked);
    SortedCollector collector(queue);
    searcher._search(&query, nullptr, &collector);
    page.total = collector.total();
    // The queue hands out its lowest-ranked hit first.
    std::vector<int32_t> ranking(queue.size());
    for (std::size_t at = ranking.size(); at > 0; --at) {
        FieldDoc* hit = queue.pop();
        ranking[at - 1] = hit->scoreDoc.doc;
        _CLDELETE(hit);
    }
    const std::int64_t last = std::min<std::int64_t>(end, static_cast<std::int64_t>(ranking.size()));
    for (std::int64_t position = first; position < last; ++position) {
        page.numbers.push_back(ranking[static_cast<std::size_t>(position)]);
    }
    return page;
}

}  // namespace veltaro
