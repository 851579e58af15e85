/*
 * Counts requests, searches, events and dropped log lines in one process-wide object, built on
 * first use and guarded by one mutex. The recording methods change it under that lock, and
 * snapshot() copies the whole of it under the same lock, so the figures in one copy belong
 * together.
 */
#include "base/Metrics.h"

#include "base/MutexLock.h"

#include <algorithm>

namespace veltaro {

namespace {

// The counters and their one lock.
struct Counters {
    // One bucket more than there are bounds: 11 bounds give 12 buckets, the last for durations
    // above 10 seconds.
    Counters() { snapshot.latencyBuckets.assign(Metrics::latencyBounds().size() + 1, 0); }
    Mutex mutex;
    Metrics::Snapshot snapshot GUARDED_BY(mutex);
};

Counters& counters() {
    static Counters instance;
    return instance;
}

}  // namespace

const std::vector<double>& Metrics::latencyBounds() {
    static const std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return bounds;
}

void Metrics::countRequest(const std::string& label) {
    Counters& c = counters();
    MutexLock lock(c.mutex);
    ++c.snapshot.requests[label];
}

void Metrics::recordSearch(std::chrono::steady_clock::duration duration, bool empty) {
    const double seconds = std::chrono::duration<double>(duration).count();
    const auto& bounds = latencyBounds();
    // lower_bound finds the first bound not below the duration, so a bound belongs to its own
    // bucket: 0.005 s goes to bucket 0, 0.03 s to bucket 3 (up to 0.05), 12 s to bucket 11.
    const std::size_t bucket =
        static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
    Counters& c = counters();
    MutexLock lock(c.mutex);
    Snapshot& s = c.snapshot;
    ++s.latencyBuckets[bucket];
    s.latencySum += seconds;
    ++s.searches;
    if (empty) {
        ++s.emptySearches;
    }
}

void Metrics::recordEvent(const std::string& countedType, LastEvent event) {
    Counters& c = counters();
    MutexLock lock(c.mutex);
    Snapshot& s = c.snapshot;
    // An Interrupted event changes only lastEvent. A Failed one leaves indexUnwritable as it was,
    // since it tells nothing about whether the index can be written.
    if (event.outcome == Outcome::Handled) {
        ++s.events[countedType].handled;
        s.indexUnwritable.reset();
    } else if (event.outcome == Outcome::Failed) {
        ++s.events[countedType].failed;
    } else if (event.outcome == Outcome::Kept) {
        s.indexUnwritable = event.failure;
    }
    // Moved last, because the branches above still read the outcome and the failure.
    s.lastEvent = std::move(event);
}

void Metrics::countDroppedLogLine() {
    Counters& c = counters();
    MutexLock lock(c.mutex);
    ++c.snapshot.logLinesDropped;
}

Metrics::Snapshot Metrics::snapshot() {
    Counters& c = counters();
    MutexLock lock(c.mutex);
    return c.snapshot;
}

void Metrics::reset() {
    Counters& c = counters();
    MutexLock lock(c.mutex);
    Snapshot& s = c.snapshot;
    s.requests.clear();
    // Zeroed, not cleared: recordSearch indexes the buckets without a check and needs all 12 to
    // exist.
    std::fill(s.latencyBuckets.begin(), s.latencyBuckets.end(), 0);
    s.latencySum = 0;
    s.searches = 0;
    s.emptySearches = 0;
    s.events.clear();
    s.lastEvent.reset();
    s.indexUnwritable.reset();
    s.logLinesDropped = 0;
}

}  // namespace veltaro
