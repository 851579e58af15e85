#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace veltaro {

// A look at the database for /health and /metrics: one connection of its own (not one of
// DBCM's, whose connect retries without limit), short connect, read and write time-outs, one
// query, closed again. It blocks its caller while it waits, for a few of its time-outs at
// most (the client library may retry a connect); the server runs it on a thread of its own
// (server/HealthState) and never lets an answer wait for it.
class QueueProbe {
  public:
    struct Result {
        bool reachable = false;
        std::string error;  // why not, when not reachable
        long long rows = 0;
        std::optional<long long> oldestAgeSeconds;  // none for an empty queue
    };

    // The database that the configuration names (db.host, db.name, db.user, db.password),
    // read now; a key that is missing or wrong makes every probe fail with its message.
    QueueProbe();

    // The queue's row count and the age of its oldest row, or the reason the database did not
    // give them. `timeout` is the client library's time-out for the connect and for each read
    // and write (whole seconds, at least one). Never throws.
    Result probe(std::chrono::seconds timeout) const;

  private:
    std::string host_;
    unsigned int port_ = 0;
    std::string database_;
    std::string user_;
    std::string password_;
    std::string configurationError_;
};

}  // namespace veltaro
