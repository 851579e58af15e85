#pragma once

#include <string>
#include <vector>

namespace veltaro {

// The indexer's snapshots for the replicas: after each commit of the index, a folder in
// `replication.snapshot_dir` named by the commit's generation (in decimal) holding hard links to
// exactly the files that commit uses (CommitFiles). It is written under a temporary name
// (".partial-<generation>") and renamed when complete, so that a folder with a number for a name
// is always a whole commit. The newest `replication.keep_snapshots` are kept, older ones removed.
// The folder must be on the index's file system (hard links do not cross file systems).
class CommitSnapshots {
  public:
    static constexpr const char* kFolderKey = "replication.snapshot_dir";
    static constexpr const char* kKeepKey = "replication.keep_snapshots";
    static constexpr const char* kPartialPrefix = ".partial-";

    // Called after each commit the index store announces (on the indexing worker): makes the
    // snapshot of the index's newest commit when `replication.snapshot_dir` is set. A failure is
    // logged at WARN and costs only that snapshot; it never fails the commit.
    static void afterCommit();

    // Links the newest commit of the index in `index` as a snapshot in `snapshots` (a snapshot
    // of that generation already there is kept as it is) and removes all but the newest
    // `keep`, and any of a higher generation than the commit (left from an index since
    // replaced, by a restore say). Returns the generations kept, oldest first. Throws
    // VeltaroError.
    static std::vector<long long> take(const std::string& index, const std::string& snapshots,
                                       long long keep);

    // The generation a snapshot folder's name gives (decimal digits only); -1 for any other name.
    static long long generationOfFolder(const std::string& name);

    // The generations of the complete snapshots (folders named by a number) in `snapshots`,
    // oldest first.
    static std::vector<long long> list(const std::string& snapshots);
};

}  // namespace veltaro
