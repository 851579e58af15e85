#pragma once

#include <memory>
#include <string>
#include <vector>

namespace veltaro {

class IndexWriterHandle;
class LessonDocument;

// A rebuild of whole profiles, seen whole or not at all. The new documents go into a scratch
// index (the directory beside the index's with ".rebuild" added to its name; its parent must
// be writable; it is taken away when the rebuild ends) through an ordinary writer
// that buffers by memory; the index itself is not touched until commit(), which deletes the
// old documents and adds the scratch index in one writer that commits only when it closes,
// optimizing the whole index on the way ("Optimizing search indexes."). Until then searches
// see the last commit whole; an IndexRebuild dropped without commit (a failure, a stop, a
// killed process) leaves the index exactly as it was before the rebuild.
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
    // Adds one document; its required fields are checked first.
    void add(LessonDocument& document);
    // Makes the change, optimizes and commits. Afterwards nothing may be added.
    void commit();

  private:
    void requireOpen() const;

    std::string scratchPath_;
    std::unique_ptr<IndexWriterHandle> scratch_;
    std::vector<std::string> deletedProfiles_;
};

}  // namespace veltaro
