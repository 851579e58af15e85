/*
 * Feeds one scratch index from a queue of batches. open creates the writer, runQueued hands the
 * part itself to each batch, which can call add, and close commits; a failure in opening, writing
 * or closing sets failed_, which makes later adds throw.
 */
#include "index/RebuildPart.h"

#include "base/VeltaroError.h"
#include "index/IndexWriterHandle.h"
#include "index/LessonDocument.h"

namespace veltaro {

RebuildPart::RebuildPart(lucene::store::Directory* directory, float ramBufferMb)
    : directory_(directory), ramBufferMb_(ramBufferMb) {}

RebuildPart::~RebuildPart() = default;

void RebuildPart::open() {
    try {
        writer_ = std::make_unique<IndexWriterHandle>(directory_, true, IndexWriterHandle::Commit::OnFlush,
                                                      ramBufferMb_);
        // Its segments are merged only by the switch-in, once (see mergeAllAtOnce).
        writer_->mergeAllAtOnce();
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void RebuildPart::add(LessonDocument& document) {
    if (failed_) {
        throw VeltaroError("The rebuild cannot go on after a failed write of its scratch index.");
    }
    // Outside the try, so a document refused here leaves failed_ unset and does not reach the
    // writer.
    lucene::document::Document& stored = document.getDocument();
    try {
        writer_->addDocument(stored);
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void RebuildPart::close() {
    try {
        writer_->close();
    } catch (...) {
        failed_ = true;
        throw;
    }
    writer_.reset();
}

void RebuildPart::queue(Batch batch, std::size_t bytes) {
    batches_.push_back(std::move(batch));
    queuedBytes_ += bytes;
}

void RebuildPart::runQueued(const std::function<bool()>& stop) {
    for (Batch& batch : batches_) {
        if (stop()) {
            break;
        }
        // Moved into the loop's scope, so what the batch captured is freed before the next one
        // runs.
        Batch running = std::move(batch);
        running(*this);
    }
    // Batches not run because of `stop` are dropped here too.
    batches_.clear();
    queuedBytes_ = 0;
}

}  // namespace veltaro
