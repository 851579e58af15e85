#pragma once

#include <CLucene.h>

#include <memory>

#include "index/IndexReaderHandle.h"

namespace veltaro {

// An IndexSearcher on a reader of its own, both open for one operation and closed (searcher
// first) when the handle goes or `close` is called.
class IndexSearcherHandle {
  public:
    static IndexSearcherHandle open(lucene::store::Directory* directory);

    ~IndexSearcherHandle();
    IndexSearcherHandle(IndexSearcherHandle&&) noexcept = default;
    IndexSearcherHandle& operator=(IndexSearcherHandle&&) noexcept = default;
    IndexSearcherHandle(const IndexSearcherHandle&) = delete;
    IndexSearcherHandle& operator=(const IndexSearcherHandle&) = delete;

    // Owned by this handle. Calls on them must go through LuceneCall::run.
    lucene::search::IndexSearcher& searcher() { return *searcher_; }
    lucene::index::IndexReader& reader() { return reader_.reader(); }
    void close();

  private:
    explicit IndexSearcherHandle(IndexReaderHandle reader);

    IndexReaderHandle reader_;
    std::unique_ptr<lucene::search::IndexSearcher> searcher_;
    bool closed_ = false;
};

}  // namespace veltaro
