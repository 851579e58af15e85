#pragma once

#include <memory>

#include "index/IndexSnapshot.h"
#include "index/SnapshotReader.h"

namespace veltaro {

// One search's hold on a snapshot and on the reader it lent that search (IndexSnapshot::lend),
// from the lease's making to its end; the snapshot stays open as long as the lease.
class SnapshotLease {
  public:
    explicit SnapshotLease(std::shared_ptr<IndexSnapshot> snapshot)
        : snapshot_(std::move(snapshot)), reader_(&snapshot_->lend()) {}
    ~SnapshotLease() { snapshot_->giveBack(*reader_); }
    SnapshotLease(const SnapshotLease&) = delete;
    SnapshotLease& operator=(const SnapshotLease&) = delete;

    IndexSnapshot& snapshot() const { return *snapshot_; }
    // Calls on these must go through LuceneCall::run.
    lucene::search::IndexSearcher& searcher() const { return reader_->searcher(); }
    lucene::index::IndexReader& reader() const { return reader_->reader(); }
    const TermVectorFiles* contentsVectors() const { return reader_->contentsVectors(); }
    const StoredFieldFiles* storedFields() const { return reader_->storedFields(); }
    std::span<const int32_t> lastModifiedOrder() const { return reader_->lastModifiedOrder(); }

  private:
    std::shared_ptr<IndexSnapshot> snapshot_;
    SnapshotReader* reader_;
};

}  // namespace veltaro
