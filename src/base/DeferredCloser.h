#pragma once

#include "base/Mutex.h"
#include "base/Settings.h"
#include "base/Socket.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace veltaro {

// Closes answered connections 100 milliseconds after their answer on one timer thread of
// its own, so that a request worker is free for the next connection at once while the
// client still sees the close about 100 milliseconds after the answer. A failing close is
// logged at WARN "An error took place while closing the socket connection:".
class DeferredCloser {
  public:
    // The delay: `qvserver.linger_ms`, by default 100.
    static constexpr const char* kDelayKey = "qvserver.linger_ms";
    static constexpr std::chrono::milliseconds kDefaultDelay{Settings::declared(kDelayKey).fallback};
    static std::chrono::milliseconds delay();

    // Takes the socket and closes it delay() from now. Safe from any thread; a closed socket
    // is ignored.
    static void closeLater(Socket socket);
    // Waits until every socket handed over so far has been closed.
    static void drain();

    DeferredCloser();
    ~DeferredCloser();  // closes what is left at once and ends the thread
    DeferredCloser(const DeferredCloser&) = delete;
    DeferredCloser& operator=(const DeferredCloser&) = delete;

  private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        Socket socket;
    };
    static DeferredCloser& instance();
    void loop() EXCLUDES(mutex_);
    static void closeLogged(Socket& socket);

    Mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Pending> pending_
        GUARDED_BY(mutex_);                       // ordered by `due`, since the delay is fixed once loaded
    std::size_t closing_ GUARDED_BY(mutex_) = 0;  // sockets taken out and not yet closed
    bool ending_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace veltaro
