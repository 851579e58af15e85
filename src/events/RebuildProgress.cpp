/*
 * Keeps the state of the current rebuild behind one mutex and turns it into log lines. start
 * resets everything, the rebuild's threads raise the counters, and finish freezes the clock.
 * Readers get a copy, and rates and times are worked out from that copy without the lock. The log
 * is likewise written after the lock is released, so a slow log does not hold up the threads that
 * count.
 */
#include "events/RebuildProgress.h"

#include "base/Log.h"
#include "base/MutexLock.h"

#include <cmath>
#include <cstdio>

namespace veltaro {

namespace {

constexpr std::chrono::seconds kLogInterval{10};

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", value);
    return text;
}

// Rounds to whole seconds before splitting, so 59.6 gives "1 min 0 s" and never "60 s". Minutes
// are kept once there are hours: 3605 gives "1 h 0 min 5 s".
std::string duration(double seconds) {
    const long long whole = std::llround(seconds);
    const long long hours = whole / 3600;
    const long long minutes = whole % 3600 / 60;
    const long long rest = whole % 60;
    std::string text;
    if (hours > 0)
        text += std::to_string(hours) + " h ";
    if (hours > 0 || minutes > 0)
        text += std::to_string(minutes) + " min ";
    return text + std::to_string(rest) + " s";
}

std::string counts(const RebuildProgress::Snapshot& s) {
    return std::to_string(s.lessonsDone) + " of " + std::to_string(s.lessonsTotal) + " lessons and " +
           std::to_string(s.commentsDone) + " of " + std::to_string(s.commentsTotal) + " comments";
}

}  // namespace

double RebuildProgress::Snapshot::documentsPerSecond() const {
    return seconds > 0 ? static_cast<double>(lessonsDone + commentsDone) / seconds : 0.0;
}

// With 400 of 1000 documents done at 20 per second, 600 / 20 gives 30 seconds. The test for done
// >= total keeps the unsigned subtraction from wrapping when more rows are indexed than were
// counted.
std::optional<double> RebuildProgress::Snapshot::secondsLeft() const {
    const double rate = documentsPerSecond();
    if (rate <= 0) {
        return std::nullopt;
    }
    const std::uint64_t total = lessonsTotal + commentsTotal;
    const std::uint64_t done = lessonsDone + commentsDone;
    return done >= total ? 0.0 : static_cast<double>(total - done) / rate;
}

RebuildProgress& RebuildProgress::current() {
    static RebuildProgress* const instance = new RebuildProgress();  // outlives every static destructor
    return *instance;
}

void RebuildProgress::start(const std::string& what, std::uint64_t lessonsTotal,
                            std::uint64_t commentsTotal) {
    MutexLock lock(mutex_);
    state_ = Snapshot{};
    state_.running = true;
    state_.what = what;
    state_.lessonsTotal = lessonsTotal;
    state_.commentsTotal = commentsTotal;
    // Setting lastLog_ too puts the first progress line a full interval after the start.
    started_ = lastLog_ = Clock::now();
}

// Comes after start, which overwrites the totals.
void RebuildProgress::addTotals(std::uint64_t lessons, std::uint64_t comments) {
    MutexLock lock(mutex_);
    state_.lessonsTotal += lessons;
    state_.commentsTotal += comments;
}

void RebuildProgress::lessonDone() {
    MutexLock lock(mutex_);
    ++state_.lessonsDone;
}

void RebuildProgress::commentDone() {
    MutexLock lock(mutex_);
    ++state_.commentsDone;
}

void RebuildProgress::failed() {
    MutexLock lock(mutex_);
    ++state_.failures;
}

void RebuildProgress::logEvery10Seconds() {
    Snapshot snapshot;
    {
        MutexLock lock(mutex_);
        const Clock::time_point now = Clock::now();
        // The test and the update of lastLog_ share one lock, so of several threads arriving
        // together only one logs.
        if (now - lastLog_ < kLogInterval) {
            return;
        }
        lastLog_ = now;
        snapshot = snapshotLocked();
    }
    Log::info(progressLine(snapshot));
}

void RebuildProgress::finish(bool completed) {
    Snapshot snapshot;
    {
        MutexLock lock(mutex_);
        // Without a running rebuild, or on a second call, nothing is logged and the end time
        // stays.
        if (!state_.running) {
            return;
        }
        ended_ = Clock::now();
        // Cleared before the snapshot, which then measures up to ended_ instead of now.
        state_.running = false;
        snapshot = snapshotLocked();
    }
    Log::info(endLine(snapshot, completed));
}

RebuildProgress::Snapshot RebuildProgress::snapshot() const {
    MutexLock lock(mutex_);
    return snapshotLocked();
}

RebuildProgress::Snapshot RebuildProgress::snapshotLocked() const {
    Snapshot snapshot = state_;
    // An empty `what` means no start yet: the time points are not set, and seconds stays 0.
    if (!snapshot.what.empty()) {
        const Clock::time_point end = snapshot.running ? Clock::now() : ended_;
        snapshot.seconds = std::chrono::duration<double>(end - started_).count();
    }
    return snapshot;
}

std::string RebuildProgress::progressLine(const Snapshot& s) {
    // Empty until the first document is done, as a rate of 0 gives no estimate.
    const std::optional<double> left = s.secondsLeft();
    return "Rebuild progress: " + counts(s) + " done, " + oneDecimal(s.documentsPerSecond()) +
           " documents/s, " + (left ? "about " + duration(*left) + " left." : "time left not known yet.");
}

std::string RebuildProgress::endLine(const Snapshot& s, bool completed) {
    return std::string(completed ? "Rebuild done: " : "Rebuild stopped: ") + counts(s) + " in " +
           duration(s.seconds) + ", " + oneDecimal(s.documentsPerSecond()) + " documents/s.";
}

}  // namespace veltaro
