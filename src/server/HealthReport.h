#pragma once

#include "server/HealthState.h"

#include <string>

namespace veltaro {

// The body of /health: one name:value line each (the last without a line end, as every
// body), about the database (with the age of its probe), the index, the queue and the last
// event. Built from `state` and the process's counters, without waiting for anything;
// never throws.
class HealthReport {
  public:
    static std::string body(const HealthState::Snapshot& state);
};

}  // namespace veltaro
