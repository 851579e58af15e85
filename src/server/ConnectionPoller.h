#pragma once

#include "base/Mutex.h"
#include "base/Socket.h"
#include "protocol/RequestReader.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace veltaro {

class ThreadPool;

// Holds the accepted connections while they send their request, all of them on one thread
// over one epoll set, so that an idle or slow client holds no request worker. A connection
// whose request is complete goes to `workers` as a MainTask, except those whose route is
// answered on the poller (/status, /health, ...: RequestRoutes::answeredOnPoller), which are
// answered on the poller's thread; one that fails while it is read (no byte for the idle
// time, not complete within the deadline from its first byte, a request line too long or
// unparsable, an empty request) is logged and closed there, as the request task does.
//
// The open connections (those waiting here and those handed to the workers and not yet
// done) are bounded: a new connection past the bound closes the connection that has waited
// here longest since its last byte, with the request task's WARN. Only connections still
// waiting are closed that way; requests already handed over are always served.
class ConnectionPoller {
  public:
    // `idleTimeout` bounds the silence of a connection while its request is read, and
    // `requestDeadline` the time from its first byte until the request is complete.
    ConnectionPoller(ThreadPool& workers, std::size_t maxConnections, std::chrono::milliseconds idleTimeout,
                     std::chrono::milliseconds requestDeadline);
    ~ConnectionPoller();  // stop()
    ConnectionPoller(const ConnectionPoller&) = delete;
    ConnectionPoller& operator=(const ConnectionPoller&) = delete;

    // Takes an accepted connection. Safe from any thread; after stop the socket is closed.
    void add(Socket socket) EXCLUDES(mutex_);
    // Ends the poller's thread and closes the connections that still wait for their
    // request, without an answer. Safe to call more than once.
    void stop() EXCLUDES(mutex_);

    // Connections waiting for their request, and those handed over and not yet done.
    std::size_t waiting() const { return waitingCount_.load(); }
    std::size_t busy() const { return busy_->load(); }

  private:
    struct Connection;
    using Order = std::list<Connection>;  // least recently active first
    // When the request of a connection whose first byte has arrived must be complete.
    using Deadlines = std::multimap<std::chrono::steady_clock::time_point, Order::iterator>;
    struct Connection {
        Socket socket;
        RequestReader reader;
        std::chrono::steady_clock::time_point lastInput;
        std::optional<Deadlines::iterator> deadline;  // set at the first byte
    };

    // One descriptor of the poller's own (epoll set, wake-up event), closed with the object.
    class Descriptor {
      public:
        explicit Descriptor(int fd) : fd_(fd) {}
        ~Descriptor();
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        int get() const { return fd_; }

      private:
        int fd_;
    };

    void loop() EXCLUDES(mutex_);
    void admit(Socket socket);
    void readFrom(Order::iterator connection);
    // Takes the connection out of the set and hands its request on (or logs its failure).
    void finish(Order::iterator connection);
    void failAndFinish(Order::iterator connection, const Socket::IoError& failure);
    void expire();
    // The poller's next wait: until the first idle time-out or deadline, -1 for none.
    int nextTimeout();
    void wake();

    ThreadPool& workers_;
    const std::size_t maxConnections_;
    const std::chrono::milliseconds idleTimeout_;
    const std::chrono::milliseconds requestDeadline_;
    Descriptor epoll_;
    Descriptor wakeUp_;

    Mutex mutex_;
    std::vector<Socket> incoming_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;

    // Owned by the poller's thread.
    Order order_;
    std::unordered_map<int, Order::iterator> byDescriptor_;
    Deadlines deadlines_;

    std::atomic<std::size_t> waitingCount_{0};
    std::shared_ptr<std::atomic<std::size_t>> busy_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::thread thread_;
};

}  // namespace veltaro
