#include "index/IndexSnapshot.h"

#include <CLucene/search/ConstantScoreQuery.h>
#include <CLucene/search/RangeFilter.h>
#include <CLucene/util/BitSet.h>

#include "base/MutexLock.h"
#include "base/VeltaroError.h"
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
        new IndexSnapshot(directory, SnapshotReader::open(directory), commits));
}

IndexSnapshot::IndexSnapshot(lucene::store::Directory* directory, std::unique_ptr<SnapshotReader> first,
                             std::uint64_t commits)
    : directory_(directory), first_(first.get()), commits_(commits) {
    version_ = first_->version();
    LuceneCall::run([&] {
        // The same bits the range query below root 1 computes per search: locations from
        // ".1." (inclusive) up to ".1/" (exclusive), '/' being the character after '.'.
        lucene::search::RangeFilter range(_T("node_location"), _T(".1."), _T(".1/"), true, false);
        belowRootOne_.reset(range.bits(&first_->reader()));
        belowRootOne_->count();  // computed now, so that concurrent searches only read it
    });
    MutexLock lock(mutex_);
    lanes_.push_back(std::make_unique<Lane>(Lane{std::move(first), 0}));
}

IndexSnapshot::~IndexSnapshot() = default;

IndexSnapshot::Lane& IndexSnapshot::leastHeld() {
    Lane* least = lanes_.front().get();
    for (const std::unique_ptr<Lane>& lane : lanes_) {
        if (lane->holders < least->holders) {
            least = lane.get();
        }
    }
    return *least;
}

SnapshotReader& IndexSnapshot::lend() {
    {
        MutexLock lock(mutex_);
        Lane& least = leastHeld();
        if (least.holders == 0 || complete_ || opening_ || lanes_.size() >= kMaxReaders) {
            ++least.holders;
            return *least.reader;
        }
        opening_ = true;
    }
    // Opened outside the lock: the other searches go on meanwhile. A reader of a newer commit
    // (the index changed since this snapshot opened) or one that cannot be opened is closed
    // again, after the lock is given back.
    std::unique_ptr<SnapshotReader> fresh;
    try {
        fresh = SnapshotReader::open(directory_);
    } catch (const VeltaroError&) {
    }
    MutexLock lock(mutex_);
    opening_ = false;
    if (fresh && fresh->version() == version_) {
        lanes_.push_back(std::make_unique<Lane>(Lane{std::move(fresh), 1}));
        return *lanes_.back()->reader;
    }
    complete_ = true;
    Lane& least = leastHeld();
    ++least.holders;
    return *least.reader;
}

void IndexSnapshot::giveBack(SnapshotReader& reader) {
    MutexLock lock(mutex_);
    for (const std::unique_ptr<Lane>& lane : lanes_) {
        if (lane->reader.get() == &reader) {
            --lane->holders;
            return;
        }
    }
}

std::size_t IndexSnapshot::readerCount() const {
    MutexLock lock(mutex_);
    return lanes_.size();
}

std::unique_ptr<lucene::search::Query> IndexSnapshot::belowRootOne() const {
    return std::make_unique<lucene::search::ConstantScoreQuery>(_CLNEW SharedBitsFilter(belowRootOne_.get()));
}

}  // namespace veltaro
