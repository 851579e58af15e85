#pragma once

#include <memory>
#include <string>
#include <vector>

namespace veltaro {

class IndexWriterHandle;
class LessonDocument;

// A rebuild of whole profiles, seen whole or not at all. The new documents go into a scratch
// index (IndexBuilder::rebuildScratchDirectory, a folder inside the index directory that the
// library's file lists pass over, so a rebuild needs no permission beyond the index
// directory's; emptied when a rebuild starts, taken away when it ends, and removed at start-up
// after a kill) through an ordinary writer that buffers by memory; the index itself is not
// touched until commit(), which deletes the old documents and adds the scratch index in one
// writer that commits only when it closes, optimizing the whole index on the way ("Optimizing
// search indexes."). Until then searches see the last commit whole; an IndexRebuild dropped
// without commit (a failure, a stop, a killed process) leaves the index exactly as it was
// before the rebuild.
//
// A failed write (a full disk, at any step: the scratch index, the merge into the index, its
// commit) fails that call with the library's message and leaves the last commit as it was;
// after a failed add() the rebuild is failed() for good (the scratch writer is not used
// again) and can only be dropped.
//
// Indexing worker only; no other change of the index may run while one is open.
class IndexRebuild {
  public:
    // What the scratch writer holds in memory before it flushes a segment.
    static constexpr float kRamBufferMb = 32.0f;

    // Opens an empty scratch index (IndexBuilder::setup first).
    explicit IndexRebuild(float ramBufferMb = kRamBufferMb);
    ~IndexRebuild();
    IndexRebuild(const IndexRebuild&) = delete;
    IndexRebuild& operator=(const IndexRebuild&) = delete;

    // At commit, deletes every document of the profile / of every profile (as of the last
    // commit).
    void deleteProfile(const std::string& profileId);
    void deleteAll();
    // Adds one document; its required fields are checked first (an incomplete document is
    // refused and the rebuild goes on).
    void add(LessonDocument& document);
    // A write of the scratch index has failed: nothing more can be added or committed.
    bool failed() const { return failed_; }
    // Makes the change, optimizes and commits. Afterwards nothing may be added.
    void commit();

  private:
    void requireOpen() const;

    std::string scratchPath_;
    std::unique_ptr<IndexWriterHandle> scratch_;
    std::vector<std::string> deletedProfiles_;
    bool failed_ = false;
};

}  // namespace veltaro
