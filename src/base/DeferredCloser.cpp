/*
 * Hands sockets to a background thread that closes them once their delay has passed. closeLater
 * queues a socket on the shared instance, loop takes sockets from the front as they fall due, and
 * drain waits for both the queue and the closes under way. One mutex guards all of that state, and
 * one condition variable announces its changes.
 */
#include "base/DeferredCloser.h"

#include "base/Log.h"
#include "base/MutexLock.h"
#include "base/Settings.h"

namespace veltaro {

DeferredCloser& DeferredCloser::instance() {
    static DeferredCloser closer;
    return closer;
}

// thread_ is the last member declared, so the mutex, queue and flags exist before loop first uses
// them.
DeferredCloser::DeferredCloser() : thread_([this] { loop(); }) {}

DeferredCloser::~DeferredCloser() {
    {
        MutexLock lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    // loop returns only once the queue is empty, so this waits for the remaining closes.
    thread_.join();
}

std::chrono::milliseconds DeferredCloser::delay() {
    return Settings::milliseconds(kDelayKey);
}

void DeferredCloser::closeLater(Socket socket) {
    if (!socket.isOpen()) {
        return;
    }
    DeferredCloser& closer = instance();
    {
        MutexLock lock(closer.mutex_);
        closer.pending_.push_back(Pending{std::chrono::steady_clock::now() + delay(), std::move(socket)});
    }
    closer.changed_.notify_all();
}

void DeferredCloser::drain() {
    DeferredCloser& closer = instance();
    MutexLock lock(closer.mutex_);
    closer.changed_.wait(
        lock, [&]() REQUIRES(closer.mutex_) { return closer.pending_.empty() && closer.closing_ == 0; });
}

void DeferredCloser::closeLogged(Socket& socket) {
    try {
        socket.close();
    } catch (const std::exception& e) {
        Log::warn("An error took place while closing the socket connection:", e);
    }
}

void DeferredCloser::loop() {
    MutexLock lock(mutex_);
    for (;;) {
        if (pending_.empty()) {
            if (ending_) {
                return;
            }
            changed_.wait(lock);
            continue;
        }
        auto due = pending_.front().due;
        if (!ending_ && std::chrono::steady_clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        Socket socket = std::move(pending_.front().socket);
        pending_.pop_front();
        // Counted before the lock is released; otherwise drain could find the queue empty while
        // this socket is still open.
        ++closing_;
        const bool ending = ending_;
        // Closing happens without the lock, so a slow close does not hold up closeLater.
        lock.unlock();
        if (ending) {
            try {
                socket.close();
            } catch (...) {
                // the process is ending; nothing is logged any more
            }
        } else {
            closeLogged(socket);
        }
        lock.lock();
        --closing_;
        changed_.notify_all();
    }
}

}  // namespace veltaro
