#include "index/IndexSnapshot.h"

#include <CLucene/search/ConstantScoreQuery.h>
#include <CLucene/search/MatchAllDocsQuery.h>
#include <CLucene/search/RangeFilter.h>
#include <CLucene/util/BitSet.h>

#include "base/WideText.h"
#include "index/LessonSchema.h"
#include "index/LuceneCall.h"

#include <cwchar>
#include <string>

namespace veltaro {

namespace {

using lucene::util::BitSet;

// The snapshot's bit set, handed to each scorer as a copy of its own: CLucene's constant-score
// scorer deletes the bits it was given whatever the filter's shouldDeleteBitSet says, so
// handing out the shared set would free it under the next search. A copy is one bit per
// document (12.5 KB for 100,000), far cheaper than enumerating every location term.
class SharedBitsFilter : public lucene::search::Filter {
  public:
    explicit SharedBitsFilter(const BitSet* bits) : bits_(bits) {}

    lucene::search::Filter* clone() const override { return _CLNEW SharedBitsFilter(bits_); }
    BitSet* bits(lucene::index::IndexReader*) override { return bits_->clone(); }
    bool shouldDeleteBitSet(const BitSet*) const override { return true; }
    // Freed by the caller with _CLDELETE_LCARRAY, as the library's own texts are.
    TCHAR* toString() override {
        const std::wstring text = L"node_location:[.1. TO .1/}";
        TCHAR* copy = _CL_NEWARRAY(TCHAR, text.size() + 1);
        std::wcscpy(copy, text.c_str());
        return copy;
    }

  private:
    const BitSet* bits_;
};

}  // namespace

std::shared_ptr<IndexSnapshot> IndexSnapshot::open(lucene::store::Directory* directory,
                                                   std::uint64_t commits) {
    return std::shared_ptr<IndexSnapshot>(
        new IndexSnapshot(directory, IndexReaderHandle::open(directory), commits));
}

IndexSnapshot::IndexSnapshot(lucene::store::Directory* directory, IndexReaderHandle reader,
                             std::uint64_t commits)
    : directory_(directory), reader_(std::move(reader)), commits_(commits) {
    LuceneCall::run([&] {
        lucene::index::IndexReader& r = reader_.reader();
        version_ = r.getVersion();
        searcher_ = std::make_unique<lucene::search::IndexSearcher>(&r);
        // The same bits the range query below root 1 computes per search: locations from
        // ".1." (inclusive) up to ".1/" (exclusive), '/' being the character after '.'.
        lucene::search::RangeFilter range(_T("node_location"), _T(".1."), _T(".1/"), true, false);
        belowRootOne_.reset(range.bits(&r));
        belowRootOne_->count();  // computed now, so that concurrent searches only read it
        warmUp();
    });
}

// Before any search can reach this snapshot, on this one thread: one search over every field
// of the schema, which makes the reader load what it otherwise loads lazily on the first
// search that needs it (the term index, each field's norms), and one search sorted newest
// first, which builds the sort data of last_modified (the library's field cache and its
// comparator cache for this reader). Several searches starting together on a fresh snapshot
// would otherwise build them at the same time, and CLucene 2.3 guards neither the lazy loads
// nor a second build of the same cache entry (measured: heap damage when seven searches start
// right after a commit).
void IndexSnapshot::warmUp() {
    lucene::search::BooleanQuery all;
    for (const auto& [name, field] : LessonSchema::schema()) {
        const std::wstring wide = WideText::fromUtf8(name);
        auto* term = _CLNEW lucene::index::Term(wide.c_str(), _T("0"));
        all.add(_CLNEW lucene::search::TermQuery(term), true, lucene::search::BooleanClause::SHOULD);
        _CLDECDELETE(term);
    }
    std::unique_ptr<lucene::search::Hits> hits(searcher_->search(&all));
    hits->length();

    // Every document, so that the sorted queue is made even where no term matches.
    lucene::search::MatchAllDocsQuery every;
    const std::wstring lastModified = WideText::fromUtf8(LessonSchema::kLastModified);
    lucene::search::SortField* fields[] = {
        _CLNEW lucene::search::SortField(lastModified.c_str(), lucene::search::SortField::STRING, true),
        nullptr};
    lucene::search::Sort newestFirst(fields);  // owns the field
    std::unique_ptr<lucene::search::Hits> sorted(searcher_->search(&every, &newestFirst));
    sorted->length();
}

IndexSnapshot::~IndexSnapshot() {
    if (searcher_) {
        try {
            searcher_->close();
        } catch (CLuceneError&) {
        }
    }
    // The reader only ever searched, so closing it commits nothing; only the close drops its
    // sort data from the library's caches, which are keyed by the reader's address. A reader
    // deleted without it would leave that data behind for the next reader allocated at the
    // same address, which would then sort by another commit's values (or read past them).
    try {
        reader_.close();
    } catch (VeltaroError&) {
    }
}

std::unique_ptr<lucene::search::Query> IndexSnapshot::belowRootOne() const {
    return std::make_unique<lucene::search::ConstantScoreQuery>(_CLNEW SharedBitsFilter(belowRootOne_.get()));
}

}  // namespace veltaro
