#pragma once

#include <chrono>
#include <string>

namespace veltaro {

// The body of /health: one name:value line each (the last without a line end, as every
// body), about the database, the index, the queue and the last event. Answers without the
// database when it is down; never throws.
class HealthReport {
  public:
    // How long the database may take to answer before its line says it did not.
    static constexpr std::chrono::milliseconds kDatabaseBudget{700};

    static std::string body();
};

}  // namespace veltaro
