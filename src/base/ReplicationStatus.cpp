#include "base/ReplicationStatus.h"

namespace veltaro {

std::optional<long long> ReplicationStatus::Snapshot::lagSeconds(std::time_t now) const {
    if (!currentAt) {
        return std::nullopt;
    }
    return now > *currentAt ? static_cast<long long>(now - *currentAt) : 0;
}

std::mutex& ReplicationStatus::lock() {
    static std::mutex mutex;
    return mutex;
}

ReplicationStatus::Snapshot& ReplicationStatus::state() {
    static Snapshot snapshot;
    return snapshot;
}

void ReplicationStatus::kept(std::vector<long long> generations) {
    std::lock_guard<std::mutex> guard(lock());
    state().kept = std::move(generations);
}

void ReplicationStatus::served(long long generation) {
    std::lock_guard<std::mutex> guard(lock());
    state().served = generation;
}

void ReplicationStatus::seen(long long newest, std::time_t now) {
    std::lock_guard<std::mutex> guard(lock());
    Snapshot& s = state();
    s.seen = newest;
    if (s.served && *s.served == newest) {
        s.currentAt = now;
    }
}

void ReplicationStatus::pulled(std::time_t now) {
    std::lock_guard<std::mutex> guard(lock());
    Snapshot& s = state();
    s.lastGoodPull = now;
    if (s.served && s.seen && *s.served == *s.seen) {
        s.currentAt = now;
    }
}

void ReplicationStatus::pullFailed(const std::string& failure) {
    std::lock_guard<std::mutex> guard(lock());
    ++state().pullFailures;
    state().lastFailure = failure;
}

ReplicationStatus::Snapshot ReplicationStatus::snapshot() {
    std::lock_guard<std::mutex> guard(lock());
    return state();
}

void ReplicationStatus::resetForTests() {
    std::lock_guard<std::mutex> guard(lock());
    state() = Snapshot();
}

}  // namespace veltaro
