#pragma once

#include "base/ThreadSafety.h"

#include <mutex>

namespace veltaro {

// A std::mutex that the thread-safety analysis knows as a lock (base/ThreadSafety.h): the
// members it guards are declared GUARDED_BY it, and it is taken by a MutexLock. A static
// Mutex is initialised before any code runs.
class CAPABILITY("mutex") Mutex {
  public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

}  // namespace veltaro
