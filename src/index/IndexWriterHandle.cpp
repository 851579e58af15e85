#include "index/IndexWriterHandle.h"

#include "index/CurrentSearcher.h"
#include "index/LuceneCall.h"

namespace veltaro {

namespace {
constexpr int32_t kMergeFactor = 10;
constexpr int32_t kMaxBufferedDocs = 10;
constexpr int32_t kMaxFieldLength = 10000;
constexpr int32_t kTermIndexInterval = 128;
}  // namespace

IndexWriterHandle::IndexWriterHandle(lucene::store::Directory* directory, bool create)
    : analyzer_(std::make_unique<VeltaroAnalyzer>()) {
    LuceneCall::run([&] {
        writer_ = std::make_unique<lucene::index::IndexWriter>(directory, analyzer_.get(), create, false);
        writer_->setUseCompoundFile(true);
        writer_->setMergeFactor(kMergeFactor);
        writer_->setMaxBufferedDocs(kMaxBufferedDocs);
        writer_->setMaxFieldLength(kMaxFieldLength);
        writer_->setTermIndexInterval(kTermIndexInterval);
    });
}

IndexWriterHandle::~IndexWriterHandle() {
    if (writer_ && !closed_) {
        try {
            writer_->abort();
        } catch (...) {
            // Already failing; the last commit stays as it was.
        }
    }
}

void IndexWriterHandle::addDocument(lucene::document::Document& document) {
    LuceneCall::run([&] { writer_->addDocument(&document); });
}

void IndexWriterHandle::optimize() {
    LuceneCall::run([&] { writer_->optimize(); });
}

void IndexWriterHandle::close() {
    LuceneCall::run([&] { writer_->close(); });
    closed_ = true;
    CurrentSearcher::committed();
}

}  // namespace veltaro
