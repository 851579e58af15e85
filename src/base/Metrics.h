#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltaro {

// The process's own counters for /health and /metrics: requests by route label, search
// latency, events by type and outcome, the last event, whether the index could be written, and
// the log lines that could not be. Written by the request workers, the connection poller and
// the indexing worker, read by any thread; one lock, held only to change or copy a few numbers.
class Metrics {
  public:
    // Kept: the index could not be written (a fault of the machine); the event stays in the
    // queue and is tried again.
    enum class Outcome { Handled, Failed, Interrupted, Kept };

    // Upper bounds in seconds of the search-latency buckets; one more bucket holds the rest.
    static const std::vector<double>& latencyBounds();

    struct LastEvent {
        std::string type;
        std::string ids;  // the message's *_id fields, "profile_id=3 item_id=120"
        Outcome outcome = Outcome::Handled;
        std::string failure;  // the error's message when the outcome is Failed or Kept
        std::string time;     // local time, yyyyMMddHHmmss
    };
    struct EventCount {
        std::uint64_t handled = 0;
        std::uint64_t failed = 0;
    };
    struct Snapshot {
        std::map<std::string, std::uint64_t> requests;  // by label, those counted so far
        std::vector<std::uint64_t> latencyBuckets;      // not cumulative; one per bound, then the rest
        double latencySum = 0;
        std::uint64_t searches = 0;
        std::uint64_t emptySearches = 0;
        std::map<std::string, EventCount> events;  // by event type
        std::optional<LastEvent> lastEvent;
        // Since the last event that met a fault of the machine: the error; none while the
        // index could be written (also before the first event).
        std::optional<std::string> indexUnwritable;
        std::uint64_t logLinesDropped = 0;
    };

    // One request read, under the label of its route (protocol/RequestRoutes: the command's
    // path, "other" for every other path).
    static void countRequest(const std::string& label);
    // One answered /search: its duration, and whether it answered EMPTY.
    static void recordSearch(std::chrono::steady_clock::duration duration, bool empty);
    // One event taken from the queue, counted under `countedType` (its type, or "unknown" for a
    // type no handler takes, so that the queue cannot grow the list without bound).
    // Kept events count under neither handled nor failed: they are taken again. A Kept event
    // marks the index unwritable with its failure; a Handled one marks it writable again.
    static void recordEvent(const std::string& countedType, LastEvent event);
    // One log line that could not be written.
    static void countDroppedLogLine();

    static Snapshot snapshot();
    // Tests only.
    static void reset();
};

}  // namespace veltaro
