/*
 * Lets a thread find its own stop flag through a thread-local pointer, so the waiting code needs
 * no argument. requestStop raises the flag and wakes the sleepers; nothing here lowers it again.
 */
#include "base/Interruption.h"

#include "base/MutexLock.h"
#include "base/VeltaroError.h"

#include <thread>

namespace veltaro {

namespace {
thread_local std::shared_ptr<Interruption::StopState> currentState;
}

void Interruption::bindCurrentThread(std::shared_ptr<StopState> state) {
    currentState = std::move(state);
}

void Interruption::requestStop(StopState& state) {
    {
        // Held while setting the flag, so a sleeper cannot miss the notification between testing
        // it and starting to wait.
        MutexLock lock(state.mutex);
        state.stopRequested = true;
    }
    state.wakeup.notify_all();
}

bool Interruption::requested() {
    if (!currentState) {
        return false;
    }
    MutexLock lock(currentState->mutex);
    return currentState->stopRequested;
}

void Interruption::check() {
    if (requested()) {
        throw InterruptedError();
    }
}

void Interruption::sleepFor(std::chrono::milliseconds duration) {
    if (!currentState) {
        std::this_thread::sleep_for(duration);
        return;
    }
    MutexLock lock(currentState->mutex);
    // The flag is tested before waiting, so an earlier request throws at once, and a spurious
    // wake-up resumes the sleep.
    if (currentState->wakeup.wait_for(
            lock, duration, []() REQUIRES(currentState->mutex) { return currentState->stopRequested; })) {
        throw InterruptedError("sleep interrupted");
    }
}

}  // namespace veltaro
