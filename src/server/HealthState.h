#pragma once

#include "db/QueueProbe.h"
#include "index/IndexStatistics.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace veltaro {

// What /health and /metrics tell of the database and the index, kept up to date on two
// threads of its own, so that building either answer waits for nothing (no worker, no
// database, no index file): one thread probes the database (QueueProbe) every
// kInterval, the other reads the index statistics every kInterval.
//
// A probe that has not answered within kDatabaseBudget counts from then on as "No answer
// within 700 ms." (also when its answer comes later), while it goes on waiting on its thread;
// only one probe is in flight at a time.
class HealthState {
  public:
    static constexpr std::chrono::milliseconds kInterval{1000};
    static constexpr std::chrono::milliseconds kDatabaseBudget{700};

    struct Snapshot {
        QueueProbe::Result database;
        // How old the database's part is: the time since the probe shown answered, or since
        // the one in flight ran past its budget.
        std::chrono::milliseconds databaseAge{0};
        std::optional<IndexStatistics::Snapshot> index;  // none when it could not be read
        std::string indexError;                          // why not
    };

    // Starts both threads and returns once their first round is done (the database's after
    // at most its budget).
    HealthState();
    // Stops both threads; a probe still waiting for the database is left to end on its own.
    ~HealthState();
    HealthState(const HealthState&) = delete;
    HealthState& operator=(const HealthState&) = delete;

    // The latest state. Never waits for more than the copy of a few values.
    Snapshot current() const;

    // The text of a probe that ran past its budget.
    static std::string noAnswerText();

  private:
    struct Shared;
    void readIndex();

    // The probe's state, shared with its thread, which may outlive this object while it
    // waits for an unanswering database.
    std::shared_ptr<Shared> shared_;
    std::thread database_;
    std::thread index_;
};

}  // namespace veltaro
