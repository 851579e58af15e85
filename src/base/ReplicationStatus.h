#pragma once

#include "base/Mutex.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltaro {

// What /health and /metrics tell of replication: on the indexer the snapshots it keeps, on a
// replica the commit it serves, the newest one seen at the source, its pulls and their
// failures. Written by the indexing worker (snapshots) and the replica's puller, read by any
// thread; one lock, held only to change or copy a few values.
class ReplicationStatus {
  public:
    struct Snapshot {
        // Indexer: the generations of the snapshots kept, oldest first.
        std::vector<long long> kept;
        // Replica: the generation of the copy searches use, and the newest at the source.
        std::optional<long long> served;
        std::optional<long long> seen;
        std::optional<std::time_t> lastGoodPull;  // the end of the last pull that succeeded
        // The last moment the served copy was known to be the source's newest commit.
        std::optional<std::time_t> currentAt;
        std::uint64_t pullFailures = 0;
        std::string lastFailure;

        // Seconds since the replica last found its served copy to be the source's newest commit
        // (so while it keeps up, at most about one pull period); nullopt before it ever did.
        std::optional<long long> lagSeconds(std::time_t now) const;
    };

    static void kept(std::vector<long long> generations);
    static void served(long long generation);
    // A listing of the source has shown `newest` as its newest snapshot (at `now`).
    static void seen(long long newest, std::time_t now);
    static void pulled(std::time_t now);
    static void pullFailed(const std::string& failure);

    static Snapshot snapshot();
    static void resetForTests();

  private:
    static Mutex& lock();
    static Snapshot& state();
};

}  // namespace veltaro
