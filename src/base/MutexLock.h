#pragma once

#include "base/Mutex.h"
#include "base/ThreadSafety.h"

namespace veltaro {

// Holds a Mutex from its construction to the end of its scope, the analysis knowing it is
// held there. unlock() and lock() give it back and take it again within the scope. A
// std::condition_variable_any waits on a MutexLock (it gives the lock back while it waits and
// holds it again when it returns); a wait's predicate that reads guarded members is declared
// REQUIRES(the mutex), since the analysis does not follow the lock into the wait.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) {
            mutex_.unlock();
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace veltaro
