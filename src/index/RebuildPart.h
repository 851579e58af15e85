#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lucene::store {
class Directory;
}

namespace veltaro {

class IndexWriterHandle;
class LessonDocument;

// One scratch index of a rebuild: a run of consecutive batches of documents, written in the
// order they were queued by one thread at a time, through an ordinary writer that buffers by
// memory and commits into the scratch index as it flushes; it never merges its segments (the
// switch-in merges every segment of every part in one merge). The rebuild adds its
// parts to the index in the order they were made, so the index holds the documents in the
// order they were read, whatever thread wrote which part.
class RebuildPart {
  public:
    // A batch converts its documents and adds them to the part (add); it runs on whichever
    // thread writes the part.
    using Batch = std::function<void(RebuildPart&)>;

    // `directory` is the scratch index's (held for the process, see
    // IndexBuilder::heldDirectory); nothing is written before open().
    RebuildPart(lucene::store::Directory* directory, float ramBufferMb);
    ~RebuildPart();  // aborts a writer still open
    RebuildPart(const RebuildPart&) = delete;
    RebuildPart& operator=(const RebuildPart&) = delete;

    lucene::store::Directory* directory() const { return directory_; }

    // Creates the empty scratch index and its writer.
    void open();
    // Adds one document; its required fields are checked first (an incomplete document is
    // refused and the part goes on). A failed write fails the part for good (failed()).
    void add(LessonDocument& document);
    bool failed() const { return failed_; }
    // Flushes what is buffered, commits it and releases the writer.
    void close();

    // Batches still to be written, and the bytes of text they hold.
    void queue(Batch batch, std::size_t bytes);
    std::size_t queuedBytes() const { return queuedBytes_; }
    // Runs the queued batches in order, each released once it has run (open() first).
    // `stop` is asked before each batch: true ends the run early.
    void runQueued(const std::function<bool()>& stop);

  private:
    lucene::store::Directory* const directory_;
    const float ramBufferMb_;
    std::unique_ptr<IndexWriterHandle> writer_;
    std::vector<Batch> batches_;
    std::size_t queuedBytes_ = 0;
    bool failed_ = false;
};

}  // namespace veltaro
