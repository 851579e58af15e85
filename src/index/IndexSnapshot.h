#pragma once

#include <CLucene.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadSafety.h"
#include "index/SnapshotReader.h"

namespace veltaro {

// One commit of the index, open for searching: one or more readers of that commit
// (SnapshotReader, each with its searcher and its own sort data) and what all searches of the
// commit share — the documents below root 1 as a bit set (the public section of every
// profile). Searches share a snapshot through CurrentSearcher; when the last of them lets it
// go, its readers are closed, which commits nothing (they only search) and drops their sort
// data from the library's caches.
//
// A search borrows a reader for its whole run (SnapshotLease): one that no other search holds
// when there is one, otherwise a new reader of the same commit, opened by that search, up to
// kMaxReaders; past that, or once the index has moved on to a newer commit (a reader opened
// now would show that one), the reader held by the fewest searches. The readers of one
// snapshot number the same documents the same way, so the bit set serves them all.
//
// Thread safety: every member may be used by any number of threads at once.
class IndexSnapshot {
  public:
    // Opens the index's latest commit on `directory` (retried on the commit race). `commits`
    // is the number of commits the server had seen announced before the open started.
    static std::shared_ptr<IndexSnapshot> open(lucene::store::Directory* directory, std::uint64_t commits);

    ~IndexSnapshot();
    IndexSnapshot(const IndexSnapshot&) = delete;
    IndexSnapshot& operator=(const IndexSnapshot&) = delete;

    // The most readers one snapshot opens: as many as the server runs searches at once.
    static constexpr std::size_t kMaxReaders = 8;

    // The snapshot's first reader and its searcher, for callers that hold no lease. Calls on
    // these must go through LuceneCall::run.
    lucene::search::IndexSearcher& searcher() { return first_->searcher(); }
    lucene::index::IndexReader& reader() { return first_->reader(); }

    // A reader of this commit for one search, as described above; given back with giveBack.
    // Use SnapshotLease rather than these two.
    SnapshotReader& lend();
    void giveBack(SnapshotReader& reader);
    // The readers open so far.
    std::size_t readerCount() const;

    // A constant-score query for the documents whose location starts with ".1.", built on the
    // bit set computed once for this snapshot. It scores as the range query from ".1." up to
    // ".1/" does, and must only be searched through this snapshot's searcher. Caller owns it.
    std::unique_ptr<lucene::search::Query> belowRootOne() const;

    lucene::store::Directory* directory() const { return directory_; }
    // The index version of the commit this snapshot shows.
    std::int64_t version() const { return version_; }
    std::uint64_t commits() const { return commits_; }
    // The generation the commit file "segments.gen" named when this snapshot was last found
    // to show the latest commit; -1 before that (see CurrentSearcher).
    std::int64_t checkedGeneration() const { return checkedGeneration_.load(); }
    void setCheckedGeneration(std::int64_t generation) { checkedGeneration_.store(generation); }

  private:
    struct Lane {
        std::unique_ptr<SnapshotReader> reader;
        std::size_t holders = 0;
    };

    IndexSnapshot(lucene::store::Directory* directory, std::unique_ptr<SnapshotReader> first,
                  std::uint64_t commits);
    // The lane held by the fewest searches.
    Lane& leastHeld() REQUIRES(mutex_);

    lucene::store::Directory* directory_;
    SnapshotReader* first_;  // the first lane's reader, which lives as long as the snapshot
    std::unique_ptr<lucene::util::BitSet> belowRootOne_;
    mutable Mutex mutex_;
    std::vector<std::unique_ptr<Lane>> lanes_ GUARDED_BY(mutex_);
    bool opening_ GUARDED_BY(mutex_) = false;   // a search is opening a reader
    bool complete_ GUARDED_BY(mutex_) = false;  // no more readers are opened
    std::int64_t version_ = 0;
    std::uint64_t commits_ = 0;
    std::atomic<std::int64_t> checkedGeneration_{-1};
};

}  // namespace veltaro
