/*
 * Holds the replication state in one shared Snapshot behind one mutex; each writer updates its own
 * fields and snapshot() copies them all. The time the replica was last current is set only in
 * seen() and pulled(), when the served generation equals the newest one seen, and lagSeconds()
 * measures from it.
 */
#include "base/ReplicationStatus.h"

#include "base/MutexLock.h"

namespace veltaro {

std::optional<long long> ReplicationStatus::Snapshot::lagSeconds(std::time_t now) const {
    if (!currentAt) {
        return std::nullopt;
    }
    // A clock that was set back gives 0, not a negative lag.
    return now > *currentAt ? static_cast<long long>(now - *currentAt) : 0;
}

Mutex& ReplicationStatus::lock() {
    static Mutex mutex;
    return mutex;
}

ReplicationStatus::Snapshot& ReplicationStatus::state() {
    static Snapshot snapshot;
    return snapshot;
}

void ReplicationStatus::kept(std::vector<long long> generations) {
    MutexLock guard(lock());
    state().kept = std::move(generations);
}

void ReplicationStatus::served(long long generation) {
    MutexLock guard(lock());
    state().served = generation;
}

void ReplicationStatus::seen(long long newest, std::time_t now) {
    MutexLock guard(lock());
    Snapshot& s = state();
    s.seen = newest;
    // When the source has a newer generation, currentAt keeps its old time and the lag grows.
    if (s.served && *s.served == newest) {
        s.currentAt = now;
    }
}

void ReplicationStatus::pulled(std::time_t now) {
    MutexLock guard(lock());
    Snapshot& s = state();
    s.lastGoodPull = now;
    // Covers a pull that changed the served copy: with 7 served, seen(8) sets no time; after
    // served(8), this does.
    if (s.served && s.seen && *s.served == *s.seen) {
        s.currentAt = now;
    }
}

void ReplicationStatus::pullFailed(const std::string& failure) {
    MutexLock guard(lock());
    ++state().pullFailures;
    state().lastFailure = failure;
}

ReplicationStatus::Snapshot ReplicationStatus::snapshot() {
    MutexLock guard(lock());
    return state();
}

void ReplicationStatus::resetForTests() {
    MutexLock guard(lock());
    state() = Snapshot();
}

}  // namespace veltaro
