#pragma once

#include "db/DecimalId.h"
#include "tree/InfoBaseTree.h"
#include "tree/LessonReader.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace veltaro {

class IndexRebuild;
class RebuildPart;
class RebuildProgress;

// Indexes whole profiles into an open IndexRebuild: walks each profile down from the roots
// 1 and 2 level by level (a node's location is its parent's plus its own id), reads the
// lessons, their comments and their category lists in chunks of a level (one statement
// each; the first chunks of a profile are smaller, so that the threads start sooner), writes
// changed locations back into LOC in one transaction per chunk, and hands the chunk to the
// rebuild as consecutive batches of nodes (about kBatchBytes of HTML each, so that a chunk of
// long lessons keeps several threads busy), which convert and add one document per lesson and
// per comment in the order of the walk (on the rebuild's threads). Logs "Indexing node " +
// profile + "#" + id at INFO after each lesson's documents (the chunks of several threads
// interleave their lines).
//
// A lesson or comment that cannot be read or indexed is left out with a WARN naming it and
// the cause, and the rebuild goes on; a location that does not fit LOC is indexed with its
// full value (only its write-back fails, with a WARN). Failures of the walk itself (the
// database, a cycle in the tree) and of the scratch index (a write that failed, a full disk
// say: IndexRebuild::failed) end the rebuild by exception.
// Indexing worker only.
class ProfileRebuild {
  public:
    // The HTML of lessons and comments a batch of nodes gathers before the next one begins.
    static constexpr std::size_t kBatchBytes = 256 * 1024;

    ProfileRebuild(IndexRebuild& writer, RebuildProgress& progress) : writer_(writer), progress_(progress) {}
    // Stops the rebuild's threads, whose batches refer to this object.
    ~ProfileRebuild();
    ProfileRebuild(const ProfileRebuild&) = delete;
    ProfileRebuild& operator=(const ProfileRebuild&) = delete;

    void index(const DecimalId& profileId);

    // The rebuild of whole profiles into `writer` (its deletions already asked for), one way for
    // one profile and for all: the progress (`what`, from the profiles' counts), each profile
    // indexed in turn with `beforeEach` and `afterEach` around it, the one commit, the end of
    // the progress and the WARN that counts what was left out. With `stopBetween`, a worker
    // asked to stop ends it after a profile without committing, and false is returned.
    static bool run(IndexRebuild& writer, const std::string& what, const std::vector<DecimalId>& profiles,
                    bool stopBetween, const std::function<void(const DecimalId&)>& beforeEach = {},
                    const std::function<void()>& afterEach = {});

    // The tables a rebuild reads that the profile lacks (infobase_<id>, infobase_labels_<id>,
    // comments_<id>, in this order), from the database's own catalogue; empty when all are
    // there.
    static std::vector<std::string> missingTables(const DecimalId& profileId);
    // Lessons and comments left out so far.
    std::uint64_t failures() const { return failures_; }

  private:
    // What a chunk's batches convert, read on the walk's thread, with its lessons and comments
    // looked up by lesson id.
    struct Chunk {
        std::string profile;
        std::vector<InfoBaseTree::Node> nodes;
        std::vector<LessonReader::Lesson> lessons;
        std::vector<LessonReader::Comment> comments;
        std::map<std::string, std::string> categories;         // by lesson id
        std::map<std::string, std::string> unreadableLessons;  // the cause, by lesson id
        std::map<std::string, const LessonReader::Lesson*> lessonById;
        std::map<std::string, std::vector<const LessonReader::Comment*>> commentsByLesson;
    };

    void indexChunk(const DecimalId& profileId, const std::vector<InfoBaseTree::Node>& nodes);
    // On one of the rebuild's threads: the documents of the chunk's nodes [begin, end).
    void addNodes(RebuildPart& writer, const Chunk& chunk, std::size_t begin, std::size_t end);
    void leftOut(const std::string& what, const std::string& cause);

    IndexRebuild& writer_;
    RebuildProgress& progress_;
    std::atomic<std::uint64_t> failures_ = 0;
    std::size_t chunkSize_ = 0;  // the lessons the next statement reads (see index)
};

}  // namespace veltaro
