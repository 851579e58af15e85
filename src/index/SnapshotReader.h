#pragma once

#include <CLucene.h>

#include <cstdint>
#include <memory>
#include <span>

#include "index/IndexReaderHandle.h"
#include "index/StoredFieldFiles.h"
#include "index/TermVectorFiles.h"

namespace veltaro {

// One reader of the index's latest commit and a searcher on it, with everything the reader
// otherwise loads lazily loaded before any search can reach it (see warmUp). A snapshot holds
// one or more of them, all of the same commit (IndexSnapshot).
//
// Thread safety: once open, searcher(), reader() and lastModifiedOrder() may be used by any
// number of threads at once. CLucene serializes the reads of one reader (the stored
// fields of a document are read under the reader's lock, and every read of a file under its
// handle's lock), which is why a snapshot gives concurrent searches readers of their own.
class SnapshotReader {
  public:
    // Opens and warms a reader of the latest commit on `directory`. Throws VeltaroError.
    static std::unique_ptr<SnapshotReader> open(lucene::store::Directory* directory);

    ~SnapshotReader();
    SnapshotReader(const SnapshotReader&) = delete;
    SnapshotReader& operator=(const SnapshotReader&) = delete;

    // Calls on these must go through LuceneCall::run.
    lucene::search::IndexSearcher& searcher() { return *searcher_; }
    lucene::index::IndexReader& reader() { return reader_.reader(); }
    // The index version of the commit this reader shows.
    std::int64_t version() const { return version_; }
    // The term vectors of the contents in this reader's commit, read without the library; null
    // when they could not be opened (the library's reader of them then serves).
    const TermVectorFiles* contentsVectors() const { return contentsVectors_.get(); }
    // The stored fields of this reader's commit, read without the library; null when they
    // could not be opened (the library's reader of them then serves).
    const StoredFieldFiles* storedFields() const { return storedFields_.get(); }
    // For each document, the rank of its last_modified among the field's texts, which a
    // newest-first search ranks by (PageHits::newestFirst); valid as long as this reader.
    std::span<const int32_t> lastModifiedOrder() const { return lastModifiedOrder_; }

  private:
    explicit SnapshotReader(IndexReaderHandle reader);
    void warmUp();

    IndexReaderHandle reader_;
    std::unique_ptr<lucene::search::IndexSearcher> searcher_;
    std::int64_t version_ = 0;
    int32_t maxDoc_ = 0;
    std::unique_ptr<TermVectorFiles> contentsVectors_;
    std::unique_ptr<StoredFieldFiles> storedFields_;
    std::span<const int32_t> lastModifiedOrder_;
};

}  // namespace veltaro
