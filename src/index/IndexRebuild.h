#pragma once

#include "base/Mutex.h"
#include "base/ThreadSafety.h"

#include "index/RebuildPart.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace veltaro {

class LessonDocument;
class ThreadPool;

// A rebuild of whole profiles, seen whole or not at all. The new documents go into scratch
// indexes (IndexBuilder::rebuildScratchDirectory, a folder inside the index directory that the
// library's file lists pass over, so a rebuild needs no permission beyond the index
// directory's; emptied when a rebuild starts, taken away when it ends, and removed at start-up
// after a kill) through ordinary writers that buffer by memory; the index itself is not
// touched until commit(), which merges the index's segments without the old documents and the
// scratch indexes into one segment and commits it ("Optimizing search indexes."): by the
// index's own merge (SegmentMerge) where it knows the segments, else in one library writer
// that deletes, adds the scratch indexes and commits only when it closes. Until then searches see the last
// commit whole; an IndexRebuild dropped without commit (a failure, a stop, a killed process) leaves the index
// exactly as it was before the rebuild.
//
// With one thread the documents are converted and written on the caller's thread into one
// scratch index (the folder itself). With more (`rebuild.threads`), batches are gathered into
// parts (of kPartBytes of text at first, see there), each part written by one of the
// rebuild's threads into a scratch index of its own (a folder inside the scratch folder),
// whose writer never merges its segments; while every thread is busy
// at most one more part waits for them, so the caller (which reads the batches) pauses instead
// of holding more. The parts are added in the order they were made, so the documents have the
// same order in the index whatever the number of threads, and with it the same ties in every
// ranking.
//
// A failed write (a full disk, at any step: a scratch index, the merge into the index, its
// commit) fails the rebuild with the library's message and leaves the last commit as it was:
// with one thread at the call that wrote, with more at the next call after the failure
// (addBatch, add, drain, commit); after that the rebuild is failed() for good and can only be
// dropped.
//
// Indexing worker only; no other change of the index may run while one is open.
class IndexRebuild {
  public:
    // What each scratch writer holds in memory before it flushes a segment.
    static constexpr float kRamBufferMb = 32.0f;
    // The text a part gathers before one of the threads takes it: kPartBytes for the first
    // kPartsPerDoubling parts, twice that for the next as many, and so on, so that a large
    // rebuild keeps a bounded number of parts (every segment of every part is open at once in
    // the switch-in's one merge: a file each) and a small one still keeps every thread busy.
    static constexpr std::size_t kPartBytes = 1024 * 1024;
    static constexpr std::size_t kPartsPerDoubling = 64;
    // The most threads the default takes.
    static constexpr std::size_t kDefaultMostThreads = 8;

    // Opens an empty scratch index (IndexBuilder::setup first). `threads` 0 takes
    // configuredThreads(); `partBytes` is the text of a part (more threads only).
    explicit IndexRebuild(float ramBufferMb = kRamBufferMb, std::size_t threads = 0,
                          std::size_t partBytes = kPartBytes);
    ~IndexRebuild();
    IndexRebuild(const IndexRebuild&) = delete;
    IndexRebuild& operator=(const IndexRebuild&) = delete;

    // `rebuild.threads`, or when it is 0 the CPUs the process may use, at most
    // kDefaultMostThreads.
    static std::size_t configuredThreads();
    std::size_t threads() const { return threads_; }

    // At commit, deletes every document of the profile / of every profile (as of the last
    // commit).
    void deleteProfile(const std::string& profileId);
    void deleteAll();
    // Adds one document; its required fields are checked first (an incomplete document is
    // refused and the rebuild goes on).
    void add(LessonDocument& document);
    // Queues a batch that adds its documents to the part it is given (on one of the rebuild's
    // threads, or at once with one thread); `bytes` is the text it holds. A batch must not let
    // a failed write of its part pass (RebuildPart::failed: rethrow it); anything else it
    // throws fails the rebuild too.
    void addBatch(RebuildPart::Batch batch, std::size_t bytes);
    // Writes every batch queued so far and waits until it is written (the threads are not
    // interrupted: a stop ends the rebuild between such points, as on one thread); fails like
    // the next call after a failed write.
    void drain();
    // A write of a scratch index has failed: nothing more can be added or committed.
    bool failed() const { return failed_; }
    // Makes the change, optimizes and commits. Afterwards nothing may be added.
    void commit();
    // Whether commit() may merge through the index's own merge (true unless a test that
    // compares it with the library's writer says otherwise).
    static void setOwnMerge(bool allowed);

    // Stops the threads and waits for them (what they had not written is dropped): for an
    // owner of the batches' data that goes before the rebuild.
    void stopThreads();

  private:
    void requireOpen();
    // Hands the gathering part to the threads, after waiting for room.
    void dispatch();
    // On one of the threads: writes the part and counts it done.
    void write(RebuildPart& part);
    void waitForAll();
    // The switch-in through the index's own merge (SegmentMerge, MergedCommit); false, having
    // changed nothing, when the merge does not take the index's segments.
    bool commitOwnMerge();

    std::string scratchPath_;
    const float ramBufferMb_;
    const std::size_t threads_;
    const std::size_t partBytes_;
    std::vector<std::unique_ptr<RebuildPart>> parts_;  // in the order of their documents
    std::vector<std::string> partPaths_;               // their folders
    RebuildPart* gathering_ = nullptr;                 // the part batches are queued in
    std::size_t gatheringBytes_ = 0;                   // the text it gathers
    std::vector<std::string> deletedProfiles_;
    bool committed_ = false;
    std::atomic<bool> failed_ = false;

    Mutex mutex_;
    std::condition_variable_any changed_;         // a part was written
    std::size_t writing_ GUARDED_BY(mutex_) = 0;  // parts handed to the threads, not yet written
    std::string failure_ GUARDED_BY(mutex_);      // the first failure of a part
    std::unique_ptr<ThreadPool> pool_;            // last: joined before the parts go
};

}  // namespace veltaro
