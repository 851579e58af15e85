#pragma once

#include <CLucene.h>

#include <cstdint>
#include <memory>

#include "index/IndexReaderHandle.h"

namespace veltaro {

// One commit of the index, open for searching: a reader, a searcher on it, and what searches
// of that commit can share — the documents below root 1 as a bit set (the public section of
// every profile) and, through the library's field cache on this one reader, the values that
// the newest-first sort reads, built once when the snapshot opens. Searches share a snapshot
// through CurrentSearcher; when the last of them lets it go, its reader is closed, which
// commits nothing (it only searches) and drops its sort data from the library's caches.
//
// Thread safety: searcher(), reader() and belowRootOne() may be used by any number of threads
// at once, sorted searches included (CLucene readers and searchers are safe for concurrent
// searches once the lazily loaded parts are loaded, which the open does on its own thread).
class IndexSnapshot {
  public:
    // Opens the index's latest commit on `directory` (retried on the commit race). `commits`
    // is the number of commits the server had seen announced before the open started.
    static std::shared_ptr<IndexSnapshot> open(lucene::store::Directory* directory, std::uint64_t commits);

    ~IndexSnapshot();
    IndexSnapshot(const IndexSnapshot&) = delete;
    IndexSnapshot& operator=(const IndexSnapshot&) = delete;

    // Calls on these must go through LuceneCall::run.
    lucene::search::IndexSearcher& searcher() { return *searcher_; }
    lucene::index::IndexReader& reader() { return reader_.reader(); }

    // A constant-score query for the documents whose location starts with ".1.", built on the
    // bit set computed once for this snapshot. It scores as the range query from ".1." up to
    // ".1/" does, and must only be searched through this snapshot's searcher. Caller owns it.
    std::unique_ptr<lucene::search::Query> belowRootOne() const;

    lucene::store::Directory* directory() const { return directory_; }
    // The index version of the commit this snapshot shows.
    std::int64_t version() const { return version_; }
    std::uint64_t commits() const { return commits_; }

  private:
    IndexSnapshot(lucene::store::Directory* directory, IndexReaderHandle reader, std::uint64_t commits);
    void warmUp();

    lucene::store::Directory* directory_;
    IndexReaderHandle reader_;
    std::unique_ptr<lucene::search::IndexSearcher> searcher_;
    std::unique_ptr<lucene::util::BitSet> belowRootOne_;
    std::int64_t version_ = 0;
    std::uint64_t commits_ = 0;
};

}  // namespace veltaro
