/*
 * Two background threads refresh one mutex-guarded state about once a second, and current() copies
 * from it without doing any I/O itself. Each thread releases the mutex for its slow call and takes
 * it again to store the result, so readers are not held up by the database or the index. Both the
 * constructor, waiting for first results, and the destructor, asking the threads to end, use the
 * same condition variable as the threads' pauses.
 */
#include "server/HealthState.h"

#include "base/MutexLock.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <utility>

namespace veltaro {

namespace {
using Clock = std::chrono::steady_clock;
// The client library's time-out for each step of a probe.
constexpr std::chrono::seconds kProbeTimeout{1};
// How long the start waits for the first reading of the index.
constexpr std::chrono::seconds kFirstIndexWait{2};
}  // namespace

// One condition variable serves new results, the stop request and the probe's end, so every wait
// needs its own predicate and every change is announced with notify_all.
struct HealthState::Shared {
    mutable Mutex mutex;
    std::condition_variable_any changed;
    bool stopping GUARDED_BY(mutex) = false;
    // The database's part.
    std::optional<QueueProbe::Result> database GUARDED_BY(mutex);
    // Meaningful only once `database` is set: when the answer came, or when the budget ran out for
    // a late one.
    Clock::time_point databaseAt GUARDED_BY(mutex);
    std::optional<Clock::time_point> probeSince GUARDED_BY(mutex);  // set while a probe is in flight
    bool probeEnded GUARDED_BY(mutex) = false;                      // the probe's thread has ended
    // The index's part.
    bool indexRead GUARDED_BY(mutex) = false;
    std::optional<IndexStatistics::Snapshot> index GUARDED_BY(mutex);
    std::string indexError GUARDED_BY(mutex);
};

std::string HealthState::noAnswerText() {
    return "No answer within " + std::to_string(kDatabaseBudget.count()) + " ms.";
}

HealthState::HealthState() : shared_(std::make_shared<Shared>()) {
    // Both waits below count from this one moment, so the start takes about 2 s at most for them,
    // not 2.7 s.
    const auto started = Clock::now();
    // The probe's thread holds the state by its own reference, since it may outlive this
    // object while it waits for a database that does not answer.
    database_ = std::thread([shared = shared_, probe = QueueProbe()] {
        MutexLock lock(shared->mutex);
        while (!shared->stopping) {
            const auto since = Clock::now();
            shared->probeSince = since;
            lock.unlock();
            QueueProbe::Result result = probe.probe(kProbeTimeout);
            const auto answered = Clock::now();
            lock.lock();
            shared->probeSince.reset();
            // A late answer is replaced by the error, dated to the end of the budget. For a probe
            // begun at 0 ms and answered at 900 ms, databaseAt is 700 ms, so the age that
            // current() showed during the overrun runs on without a jump.
            if (answered - since > kDatabaseBudget) {
                result = QueueProbe::Result{};
                result.error = noAnswerText();
                shared->databaseAt = since + kDatabaseBudget;
            } else {
                shared->databaseAt = answered;
            }
            shared->database = std::move(result);
            shared->changed.notify_all();
            // The interval counts from the probe's start: after a 300 ms probe the pause is 700
            // ms, and after one longer than a second the next starts at once. A stop request cuts
            // the pause short.
            shared->changed.wait_until(lock, since + kInterval,
                                       [&]() REQUIRES(shared->mutex) { return shared->stopping; });
        }
        shared->probeEnded = true;
        shared->changed.notify_all();
    });
    // This thread uses `this`, unlike the probe's, so the destructor has to join it and may never
    // detach it.
    index_ = std::thread([this] { readIndex(); });

    MutexLock lock(shared_->mutex);
    shared_->changed.wait_until(lock, started + kDatabaseBudget,
                                [&]() REQUIRES(shared_->mutex) { return shared_->database.has_value(); });
    shared_->changed.wait_until(lock, started + kFirstIndexWait,
                                [&]() REQUIRES(shared_->mutex) { return shared_->indexRead; });
}

HealthState::~HealthState() {
    MutexLock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
    // A probe that waits for an unanswering database ends after its time-outs; the stop of
    // the server does not wait for that.
    const bool ended = shared_->changed.wait_for(
        lock, std::chrono::milliseconds(200), [&]() REQUIRES(shared_->mutex) { return shared_->probeEnded; });
    // The index thread needs the mutex to see `stopping` and end; joining it with the lock held
    // would deadlock.
    lock.unlock();
    if (ended) {
        database_.join();
    } else {
        database_.detach();
    }
    // Waits for an index read that is under way, since that cannot be interrupted.
    index_.join();
}

void HealthState::readIndex() {
    MutexLock lock(shared_->mutex);
    while (!shared_->stopping) {
        const auto since = Clock::now();
        lock.unlock();
        std::optional<IndexStatistics::Snapshot> index;
        std::string error;
        try {
            index = IndexStatistics::read();
        } catch (const std::exception& e) {
            error = e.what();
        }
        lock.lock();
        // Figures and error are replaced together, so a failed read drops the earlier figures
        // instead of leaving them beside an error.
        shared_->index = std::move(index);
        shared_->indexError = std::move(error);
        shared_->indexRead = true;
        shared_->changed.notify_all();
        shared_->changed.wait_until(lock, since + kInterval,
                                    [&]() REQUIRES(shared_->mutex) { return shared_->stopping; });
    }
}

HealthState::Snapshot HealthState::current() const {
    const auto now = Clock::now();
    Snapshot snapshot;
    MutexLock lock(shared_->mutex);
    // An overrunning probe outranks the stored result. With a probe begun at 0 ms, a call at 699
    // ms still shows the previous result, and one at 950 ms shows the error with an age of 250 ms.
    if (shared_->probeSince && now - *shared_->probeSince >= kDatabaseBudget) {
        snapshot.database.error = noAnswerText();
        snapshot.databaseAge = std::chrono::duration_cast<std::chrono::milliseconds>(
            now - (*shared_->probeSince + kDatabaseBudget));
    } else if (shared_->database) {
        snapshot.database = *shared_->database;
        snapshot.databaseAge =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - shared_->databaseAt);
    } else {
        snapshot.database.error = "The database has not been probed yet.";
    }
    snapshot.index = shared_->index;
    snapshot.indexError = shared_->indexRead ? shared_->indexError : "The index has not been read yet.";
    return snapshot;
}

}  // namespace veltaro
