#pragma once

#include "base/Mutex.h"

#include <chrono>
#include <condition_variable>
#include <memory>

namespace veltaro {

// Cooperative interruption of worker threads. A pool installs a StopState in each of its
// worker threads; stop-now requests the stop, and every wait of the worker wakes early
// and throws InterruptedError. Threads without a StopState are never interrupted.
class Interruption {
  public:
    struct StopState {
        Mutex mutex;
        std::condition_variable_any wakeup;
        bool stopRequested GUARDED_BY(mutex) = false;
    };

    // Binds the calling thread to `state` (nullptr unbinds it).
    static void bindCurrentThread(std::shared_ptr<StopState> state);
    static void requestStop(StopState& state);

    // True once the calling thread's worker has been asked to stop.
    static bool requested();
    // Throws InterruptedError if the calling thread has been asked to stop.
    static void check();
    // Sleeps, waking early and throwing InterruptedError when a stop is requested.
    static void sleepFor(std::chrono::milliseconds duration);
};

}  // namespace veltaro
