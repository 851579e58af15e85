#include "index/IndexWriterHandle.h"

#include "base/WideText.h"
#include "index/CurrentSearcher.h"
#include "index/IndexFileOutput.h"
#include "index/LuceneCall.h"

namespace veltaro {

namespace {
constexpr int32_t kMergeFactor = 10;
// More segments than any index has: the merge policy adds start + factor, so not INT32_MAX.
constexpr int32_t kMergeAllAtOnce = 1 << 24;

constexpr int32_t kMaxBufferedDocs = 10;
constexpr int32_t kTermIndexInterval = 128;
}  // namespace

IndexWriterHandle::IndexWriterHandle(lucene::store::Directory* directory, bool create, Commit commit,
                                     float ramBufferMb)
    : analyzer_(std::make_unique<VeltaroAnalyzer>()), commit_(commit) {
    LuceneCall::writing([&] {
        writer_ = std::make_unique<lucene::index::IndexWriter>(directory, commit == Commit::OnFlush,
                                                               analyzer_.get(), create);
        writer_->setUseCompoundFile(true);
        writer_->setMergeFactor(kMergeFactor);
        if (ramBufferMb > 0) {
            // The RAM buffer first: the library refuses to have neither limit set.
            writer_->setRAMBufferSizeMB(ramBufferMb);
            writer_->setMaxBufferedDocs(lucene::index::IndexWriter::DISABLE_AUTO_FLUSH);
        } else {
            writer_->setMaxBufferedDocs(kMaxBufferedDocs);
        }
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
        if (commit_ == Commit::OnClose) {
            // CLucene 2.3 crashes destroying a writer of this kind after abort() (it releases
            // parts of itself twice); the aborted object is left behind instead, once per
            // failed or stopped batch.
            static_cast<void>(writer_.release());
        }
    }
}

void IndexWriterHandle::addDocument(lucene::document::Document& document) {
    LuceneCall::writing([&] { writer_->addDocument(&document); });
}

void IndexWriterHandle::deleteDocuments(const std::string& field, const std::string& text) {
    const std::wstring wideField = WideText::fromUtf8(field);
    const std::wstring wideText = WideText::fromUtf8(text);
    LuceneCall::writing([&] {
        lucene::index::Term* term = _CLNEW lucene::index::Term(wideField.c_str(), wideText.c_str());
        try {
            writer_->deleteDocuments(term);
        } catch (...) {
            _CLDECDELETE(term);
            throw;
        }
        _CLDECDELETE(term);
    });
}

void IndexWriterHandle::addIndexes(const std::vector<lucene::store::Directory*>& others) {
    LuceneCall::writing([&] {
        lucene::util::ValueArray<lucene::store::Directory*> directories(others.size());
        for (std::size_t at = 0; at < others.size(); ++at) {
            directories[at] = others[at];
        }
        writer_->addIndexes(directories);
    });
}

void IndexWriterHandle::mergeAllAtOnce() {
    LuceneCall::run([&] { writer_->setMergeFactor(kMergeAllAtOnce); });
}

void IndexWriterHandle::optimize() {
    LuceneCall::writing([&] { writer_->optimize(); });
}

void IndexWriterHandle::close() {
    LuceneCall::writing([&] { writer_->close(); });
    closed_ = true;
    CurrentSearcher::committed();
}

}  // namespace veltaro
