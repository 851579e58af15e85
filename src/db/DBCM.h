#pragma once

#include "base/Mutex.h"
#include "base/Settings.h"
#include "base/VeltaroError.h"
#include "db/SqlQuery.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace veltaro {

// The connection manager: lends each thread its own connection per name for the life of
// the process. Protocol for every user: getConnection(name), any statements, then
// thanksConnection(name) in every outcome (BorrowedConnection does this by scope).
// One lock guards both maps. The connecting itself happens outside it, on the calling
// thread's own connection, so that a thread waiting for an unreachable database holds up
// no other borrower.
//
// A thread waits for the database without limit (retrying every 20 seconds) unless it has
// limited its waits with limitWaits: the request workers do, so that an outage costs a
// search its answer ("EMPTY") but never holds the worker; the indexing worker keeps the
// endless wait, so that no event is lost. Once a limited wait has run out, the other limited
// threads give up at once, without waiting, until one of them (one at a time, after the
// limit has passed again) finds the database answering.
class DBCM {
  public:
    // The refusal of a second borrowing of one name in one thread.
    class InUseError : public VeltaroError {
      public:
        using VeltaroError::VeltaroError;
    };

    // Fails with "This connection [" + key + "] is currently being used in this thread."
    // when the calling thread already holds `name`.
    static SqlQuery& getConnection(const std::string& name) EXCLUDES(mutex_);
    // Gives `name` back; giving back a name that is not held does nothing. With `checkAhead`
    // the liveness check of its next lending is sent now (SqlQuery::sendCheckAhead), so that
    // the next borrowing reads its answer instead of waiting for it: for the connections of
    // searches, whose answer time it is.
    static void thanksConnection(const std::string& name, bool checkAhead = false) EXCLUDES(mutex_);
    // name + the calling thread's decimal id.
    static std::string connectionKey(const std::string& name);

    // From now on the calling thread's borrowings wait at most `limit` for the database and
    // fail when it does not answer in that time; nullopt restores the endless wait.
    static void limitWaits(std::optional<std::chrono::milliseconds> limit);
    // The request workers' limit: the setting db.request_timeout_ms, 3000 when it is absent; a
    // value that is not a whole number of milliseconds from 1 to 600000 is logged at WARN and
    // gives 3000 as well.
    static std::chrono::milliseconds requestWaitLimit();
    static constexpr const char* kRequestWaitLimitKey = "db.request_timeout_ms";
    static constexpr std::chrono::milliseconds kDefaultRequestWaitLimit{
        Settings::declared(kRequestWaitLimitKey).fallback};

  private:
    static Mutex mutex_;
    static std::map<std::string, std::unique_ptr<SqlQuery>> connections_ GUARDED_BY(mutex_);
    static std::set<std::string> inUse_ GUARDED_BY(mutex_);
};

}  // namespace veltaro
