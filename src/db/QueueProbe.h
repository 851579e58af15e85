#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace veltaro {

// A look at the database for /health and /metrics that never waits long: one connection of
// its own (not one of DBCM's, whose connect retries without limit), short connect, read and
// write time-outs, one query, closed again.
class QueueProbe {
  public:
    struct Result {
        bool reachable = false;
        std::string error;  // why not, when not reachable
        long long rows = 0;
        std::optional<long long> oldestAgeSeconds;  // none for an empty queue
    };

    // The queue's row count and the age of its oldest row, or the reason the database did not
    // answer within `budget`. Never throws.
    static Result probe(std::chrono::milliseconds budget);
};

}  // namespace veltaro
