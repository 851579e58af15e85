#pragma once

#include <chrono>
#include <string>

namespace veltaro {

// The body of /metrics in the Prometheus text format (version 0.0.4): requests by path,
// search latency, searches that answered EMPTY, events by type and outcome, the queue, the
// index, rebuild progress and the process's memory. Answers without the database when it is
// down (veltaro_database_up 0, no queue samples); never throws.
class MetricsReport {
  public:
    static constexpr std::chrono::milliseconds kDatabaseBudget{700};

    static std::string body();
};

}  // namespace veltaro
