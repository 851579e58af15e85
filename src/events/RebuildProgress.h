#pragma once

#include "base/Mutex.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace veltaro {

// How far the running whole-profile or whole-index rebuild has come. The indexing worker
// writes it; any thread (the health and metrics answers) may take a snapshot. The rebuild
// logs it every 10 seconds and at the end:
//   "Rebuild progress: 1200 of 5855 lessons and 3100 of 14689 comments done, 95.1 documents/s,
//    about 2 min 39 s left."
//   "Rebuild done: 5855 of 5855 lessons and 14689 of 14689 comments in 3 min 36 s,
//    95.1 documents/s."
// Totals are counted before the walk (rows of the tables), so a rebuild that reaches fewer
// rows than its tables hold ends below them.
class RebuildProgress {
  public:
    struct Snapshot {
        bool running = false;
        std::string what;  // "profile 7" or "all profiles"; empty before the first rebuild
        std::uint64_t lessonsDone = 0;
        std::uint64_t lessonsTotal = 0;
        std::uint64_t commentsDone = 0;
        std::uint64_t commentsTotal = 0;
        std::uint64_t failures = 0;
        double seconds = 0;  // since the start (to the end, once it has ended)
        double documentsPerSecond() const;
        // Time left at the current rate; nullopt while nothing is done yet.
        std::optional<double> secondsLeft() const;
    };

    // The process's one progress.
    static RebuildProgress& current();

    void start(const std::string& what, std::uint64_t lessonsTotal, std::uint64_t commentsTotal)
        EXCLUDES(mutex_);
    void addTotals(std::uint64_t lessons, std::uint64_t comments) EXCLUDES(mutex_);
    void lessonDone() EXCLUDES(mutex_);
    void commentDone() EXCLUDES(mutex_);
    void failed() EXCLUDES(mutex_);
    // Logs the progress line when 10 seconds have passed since the last one.
    void logEvery10Seconds() EXCLUDES(mutex_);
    // Ends the rebuild and logs the end line ("Rebuild done: ..." or, for one that failed or
    // was stopped, "Rebuild stopped: ...").
    void finish(bool completed) EXCLUDES(mutex_);

    Snapshot snapshot() const EXCLUDES(mutex_);

    // The lines, for a snapshot.
    static std::string progressLine(const Snapshot& snapshot);
    static std::string endLine(const Snapshot& snapshot, bool completed);

  private:
    using Clock = std::chrono::steady_clock;
    Snapshot snapshotLocked() const REQUIRES(mutex_);

    mutable Mutex mutex_;
    Snapshot state_ GUARDED_BY(mutex_);  // seconds is filled in by snapshots
    Clock::time_point started_ GUARDED_BY(mutex_);
    Clock::time_point ended_ GUARDED_BY(mutex_);
    Clock::time_point lastLog_ GUARDED_BY(mutex_);
};

}  // namespace veltaro
