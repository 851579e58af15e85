#pragma once

#include "base/VeltaroError.h"
#include "db/SqlQuery.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace veltaro {

// The connection manager: lends each thread its own connection per name for the life of
// the process. Protocol for every user: getConnection(name), any statements, then
// thanksConnection(name) in every outcome (BorrowedConnection does this by scope).
// One lock guards both maps; getConnection holds it while connecting, so a thread waiting
// for an unreachable database makes every other borrower wait as well.
class DBCM {
  public:
    // The refusal of a second borrowing of one name in one thread.
    class InUseError : public VeltaroError {
      public:
        using VeltaroError::VeltaroError;
    };

    // Fails with "This connection [" + key + "] is currently being used in this thread."
    // when the calling thread already holds `name`.
    static SqlQuery& getConnection(const std::string& name);
    // Gives `name` back; giving back a name that is not held does nothing.
    static void thanksConnection(const std::string& name);
    // name + the calling thread's decimal id.
    static std::string connectionKey(const std::string& name);

  private:
    static std::mutex mutex_;
    static std::map<std::string, std::unique_ptr<SqlQuery>> connections_;  // guarded by mutex_
    static std::set<std::string> inUse_;                                   // guarded by mutex_
};

}  // namespace veltaro
