#include "index/PageHits.h"

#include <CLucene/search/FieldCache.h>

#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/LessonSchema.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace veltaro {

namespace {

// Ranks the hits newest first in a heap of the best `size` keys seen so far, lowest on top.
// A key puts last_modified's rank in the high half and the document number, inverted, in the
// low half: a greater key is a newer hit, or among hits of the same time the lower number.
class NewestFirstCollector : public lucene::search::HitCollector {
  public:
    NewestFirstCollector(std::span<const int32_t> order, std::size_t size) : order_(order), size_(size) {
        heap_.reserve(size);
    }

    void collect(const int32_t doc, const float_t score) override {
        if (!(score > 0.0f)) {
            return;
        }
        ++total_;
        const std::uint64_t key =
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(order_[doc])) << 32) |
            static_cast<std::uint32_t>(~static_cast<std::uint32_t>(doc));
        if (heap_.size() < size_) {
            heap_.push_back(key);
            std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
        } else if (key > heap_.front()) {
            replaceTop(key);
        }
    }

    std::int64_t total() const { return total_; }

    // The kept hits' document numbers, best first.
    std::vector<int32_t> ranking() {
        std::sort(heap_.begin(), heap_.end(), std::greater<>());
        std::vector<int32_t> numbers;
        numbers.reserve(heap_.size());
        for (const std::uint64_t key : heap_) {
            numbers.push_back(static_cast<int32_t>(~static_cast<std::uint32_t>(key)));
        }
        return numbers;
    }

  private:
    // Puts `key` in place of the lowest key and sifts it down.
    void replaceTop(const std::uint64_t key) {
        const std::size_t count = heap_.size();
        std::size_t at = 0;
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= count) {
                break;
            }
            if (child + 1 < count && heap_[child + 1] < heap_[child]) {
                ++child;
            }
            if (heap_[child] >= key) {
                break;
            }
            heap_[at] = heap_[child];
            at = child;
        }
        heap_[at] = key;
    }

    std::span<const int32_t> order_;
    std::size_t size_;
    std::vector<std::uint64_t> heap_;
    std::int64_t total_ = 0;
};

// The number of hits a search ranks: `end`, but no more than the index has documents and at
// least one (the library wants one).
int32_t rankedHits(lucene::search::IndexSearcher& searcher, const std::int64_t end) {
    const std::int64_t documents = std::max<std::int64_t>(1, searcher.maxDoc());
    return static_cast<int32_t>(std::clamp<std::int64_t>(end, 1, documents));
}

}  // namespace

PageHits PageHits::byRelevance(lucene::search::IndexSearcher& searcher, lucene::search::Query& query,
                               std::int64_t first, const std::int64_t end) {
    PageHits page;
    first = std::max<std::int64_t>(0, first);
    std::unique_ptr<lucene::search::TopDocs> top(
        searcher._search(&query, nullptr, rankedHits(searcher, end)));
    page.total = top->totalHits;
    const std::int64_t last = std::min<std::int64_t>(end, top->scoreDocsLength);
    for (std::int64_t position = first; position < last; ++position) {
        page.numbers.push_back(top->scoreDocs[position].doc);
    }
    return page;
}

PageHits PageHits::newestFirst(lucene::search::IndexSearcher& searcher, lucene::search::Query& query,
                               const std::span<const int32_t> order, std::int64_t first,
                               const std::int64_t end) {
    if (order.size() != static_cast<std::size_t>(std::max(0, searcher.maxDoc()))) {
        throw VeltaroError("The newest-first order does not belong to the searcher's reader");
    }
    PageHits page;
    first = std::max<std::int64_t>(0, first);
    NewestFirstCollector collector(order, static_cast<std::size_t>(rankedHits(searcher, end)));
    searcher._search(&query, nullptr, &collector);
    page.total = collector.total();
    const std::vector<int32_t> ranking = collector.ranking();
    const std::int64_t last = std::min<std::int64_t>(end, static_cast<std::int64_t>(ranking.size()));
    for (std::int64_t position = first; position < last; ++position) {
        page.numbers.push_back(ranking[static_cast<std::size_t>(position)]);
    }
    return page;
}

std::span<const int32_t> PageHits::newestFirstOrder(lucene::index::IndexReader& reader) {
    const std::wstring field = WideText::fromUtf8(LessonSchema::kLastModified);
    lucene::search::FieldCacheAuto* cached =
        lucene::search::FieldCache::DEFAULT()->getStringIndex(&reader, field.c_str());
    if (cached == nullptr || cached->stringIndex == nullptr) {
        throw VeltaroError("The sort data of last_modified could not be read");
    }
    return {cached->stringIndex->order, static_cast<std::size_t>(std::max(0, reader.maxDoc()))};
}

}  // namespace veltaro
