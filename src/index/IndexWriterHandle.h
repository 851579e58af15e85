#pragma once

#include <CLucene.h>

#include <memory>
#include <string>
#include <vector>

#include "index/VeltaroAnalyzer.h"

namespace veltaro {

// An IndexWriter open for one operation on the shared index directory, with its own
// VeltaroAnalyzer and the server's writer settings: compound files, merge factor 10 (the
// library's merge policy keeps the segments logarithmic in the number of documents),
// 10 buffered documents or a RAM buffer, 10,000 terms per field (set explicitly: CLucene's
// default throws on a longer field and drops the document), term index interval 128.
// `close` commits and announces the commit to CurrentSearcher, so the next search opens it;
// a handle destroyed without `close` (an operation that failed) aborts the
// writer, so what was still buffered is dropped and the last commit stays.
class IndexWriterHandle {
  public:
    // Commit::OnFlush: every flush of buffered documents is a commit (CLucene's autoCommit).
    // Commit::OnClose: nothing it does is seen by readers until `close`, and an abort drops
    // it all (autoCommit=false), so a batch of changes is seen whole or not at all. CLucene
    // 2.3 crashes (in flushDocStores, at close) when such a writer has flushed added documents
    // into compound files, and readers of the server failed on the plain files it writes
    // otherwise: use it for deletions and addIndexes only, never for addDocument.
    enum class Commit { OnFlush, OnClose };

    // Tokens indexed of one field at the most; the rest of a longer field is not indexed.
    static constexpr int32_t kMaxFieldLength = 10000;

    // `create` = true replaces whatever index is in the directory with an empty one (at
    // once, whatever `commit` says). `ramBufferMb` > 0 flushes by buffered memory instead of
    // by a count of documents.
    IndexWriterHandle(lucene::store::Directory* directory, bool create, Commit commit = Commit::OnFlush,
                      float ramBufferMb = 0);
    ~IndexWriterHandle();
    IndexWriterHandle(const IndexWriterHandle&) = delete;
    IndexWriterHandle& operator=(const IndexWriterHandle&) = delete;

    // These throw VeltaroError for any library failure.
    void addDocument(lucene::document::Document& document);
    // Deletes every document whose `field` holds the term `text` (applied at the next flush).
    void deleteDocuments(const std::string& field, const std::string& text);
    // Adds every document of the indexes in `others`, in their order, and optimizes the whole
    // index.
    void addIndexes(const std::vector<lucene::store::Directory*>& others);
    void optimize();
    // Merges nothing while documents are added and makes an optimize one merge of every
    // segment (a merge factor beyond any count of segments). CLucene 2.3 ends the process when a
    // merge fails inside addIndexes while further merges of the same optimize are enrolled, and
    // a writer that commits on flush reads freed memory when the commit after one of its merges
    // fails (IndexWriter::commitMerge's rollback frees the merged segment's info before it
    // names it): a rebuild's scratch writers never merge, and its switch-in merges once.
    void mergeAllAtOnce();
    void close();

  private:
    std::unique_ptr<VeltaroAnalyzer> analyzer_;
    std::unique_ptr<lucene::index::IndexWriter> writer_;
    Commit commit_;
    bool closed_ = false;
};

}  // namespace veltaro
