#pragma once

#include "server/HealthState.h"

#include <string>

namespace veltaro {

// The body of /metrics in the Prometheus text format (version 0.0.4): requests by path,
// search latency, searches that answered EMPTY, events by type and outcome, the queue, the
// index, rebuild progress and the process's memory. Built from `state` and the process's
// counters, without waiting for anything; with the database down it says so
// (veltaro_database_up 0, no queue samples). Never throws.
class MetricsReport {
  public:
    static std::string body(const HealthState::Snapshot& state);
};

}  // namespace veltaro
