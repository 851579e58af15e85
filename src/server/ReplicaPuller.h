#pragma once

#include "base/Mutex.h"

#include "index/ServedCopies.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace veltaro {

// A replica's own thread: every `replication.pull_seconds` it lists `replication.source` with
// rsync, and when the source's newest snapshot is newer than the copy served, copies it with
// rsync into a new local folder (--link-dest on the served copy, so unchanged files are linked,
// not sent), checks it complete and switches searches to it (ServedCopies). A failed or
// interrupted pull leaves the served copy as it is and is tried again at the next period; the
// first failure of a run of them is logged at WARN, the pull that succeeds after them at INFO.
// rsync runs from an argument vector, never through a shell.
class ReplicaPuller {
  public:
    static constexpr const char* kSourceKey = "replication.source";
    static constexpr const char* kPullSecondsKey = "replication.pull_seconds";

    // `root`: the replica's `directory.search_index`. Serves the newest complete copy there at
    // once (start), then starts the thread.
    explicit ReplicaPuller(const std::string& root);
    // Stops the thread, ending a running rsync.
    ~ReplicaPuller();
    ReplicaPuller(const ReplicaPuller&) = delete;
    ReplicaPuller& operator=(const ReplicaPuller&) = delete;

    // The snapshots an rsync listing shows: generation -> (file name -> size in bytes). Only
    // folders named by a number that hold their own commit file count.
    using Listing = std::map<long long, std::map<std::string, unsigned long long>>;
    static Listing parseListing(const std::string& output);

  private:
    void loop();
    void pullOnce();

    ServedCopies copies_;
    std::string source_;
    std::chrono::seconds period_;
    std::atomic<bool> stop_{false};
    Mutex mutex_;
    std::condition_variable_any wake_;
    bool failing_ = false;
    std::thread thread_;
};

}  // namespace veltaro
