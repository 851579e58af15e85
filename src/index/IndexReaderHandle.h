#pragma once

#include <CLucene.h>

#include <memory>

namespace veltaro {

// An IndexReader open on the shared index directory for one operation. Opening retries a
// few times when it races with a commit ("No segments* file found": the directory was listed
// between the writer's new segments_N and the removal of the old one). Closing commits the
// deletions made through it; a handle destroyed without `close` (an operation that failed)
// drops them, so the index stays at its last commit.
class IndexReaderHandle {
  public:
    // Throws VeltaroError when the index cannot be opened.
    static IndexReaderHandle open(lucene::store::Directory* directory);

    ~IndexReaderHandle();
    IndexReaderHandle(IndexReaderHandle&&) noexcept = default;
    IndexReaderHandle& operator=(IndexReaderHandle&&) noexcept = default;
    IndexReaderHandle(const IndexReaderHandle&) = delete;
    IndexReaderHandle& operator=(const IndexReaderHandle&) = delete;

    // The open reader; owned by this handle. Calls on it must go through LuceneCall::run.
    lucene::index::IndexReader& reader() { return *reader_; }
    void close();

  private:
    explicit IndexReaderHandle(lucene::index::IndexReader* reader) : reader_(reader) {}

    std::unique_ptr<lucene::index::IndexReader> reader_;
    bool closed_ = false;
};

}  // namespace veltaro
