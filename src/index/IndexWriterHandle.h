#pragma once

#include <CLucene.h>

#include <memory>

#include "index/VeltaroAnalyzer.h"

namespace veltaro {

// An IndexWriter open for one operation on the shared index directory, with its own
// VeltaroAnalyzer and the server's writer settings: compound files, merge factor 10,
// 10 buffered documents, 10,000 terms per field (set explicitly: CLucene's default throws on
// a longer field and drops the document), term index interval 128.
// `close` commits and announces the commit to CurrentSearcher, so the next search opens it;
// a handle destroyed without `close` (an operation that failed) aborts the
// writer, so what was still buffered is dropped and the last commit stays.
class IndexWriterHandle {
  public:
    // `create` = true replaces whatever index is in the directory with an empty one.
    IndexWriterHandle(lucene::store::Directory* directory, bool create);
    ~IndexWriterHandle();
    IndexWriterHandle(const IndexWriterHandle&) = delete;
    IndexWriterHandle& operator=(const IndexWriterHandle&) = delete;

    // These throw VeltaroError for any library failure.
    void addDocument(lucene::document::Document& document);
    void optimize();
    void close();

  private:
    std::unique_ptr<VeltaroAnalyzer> analyzer_;
    std::unique_ptr<lucene::index::IndexWriter> writer_;
    bool closed_ = false;
};

}  // namespace veltaro
