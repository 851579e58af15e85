#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace veltaro {

// A replica's local copies of the indexer's commits, in its `directory.search_index`: one
// folder per commit named by its generation, each a complete index, and at most one pull in
// progress in ".incoming-<generation>". Searches use the newest complete copy (IndexBuilder::
// serve); a copy that is no longer served is removed once no reader of the process holds a file
// of it open, so searches in flight finish on the copy they started on.
//
// Used by the replica's puller thread and at start; not for concurrent use.
class ServedCopies {
  public:
    static constexpr const char* kIncomingPrefix = ".incoming-";

    explicit ServedCopies(std::string root) : root_(std::move(root)) {}

    // At start: drops pulls left unfinished, serves the newest complete copy (nothing when there
    // is none) and removes the others. Returns the generation served.
    std::optional<long long> start();

    // The folder the next pull of `generation` writes into (emptied first).
    std::string incoming(long long generation);
    // The copy served now, for rsync's --link-dest; empty when none.
    std::string served() const;
    std::optional<long long> servedGeneration() const { return servedGeneration_; }

    // Checks the pulled copy of `generation`: every file the source listed is there with the size
    // the source gave (`sizes`, file name to bytes), and every file its commit names is there.
    // Then names it and serves it (the copy served before is removed by a later sweep). Throws VeltaroError
    // for an incomplete copy (which is removed; the served copy stays).
    void adopt(long long generation, const std::map<std::string, unsigned long long>& sizes);

    // Removes copies not served and no longer open, and pulls left unfinished. Called between
    // pulls, so that a copy is removed at the earliest one pull period after it was replaced.
    void sweep();
    // Removes the unfinished pull of `generation`.
    void discard(long long generation);

    // Whether the folder `copy` holds every file its newest commit names.
    static bool complete(const std::string& copy, long long generation);

  private:
    std::string copyPath(long long generation) const;
    void serve(long long generation);

    std::string root_;
    std::optional<long long> servedGeneration_;
};

}  // namespace veltaro
