#include "server/ConnectionPoller.h"

#include "base/Log.h"
#include "base/MutexLock.h"
#include "base/ThreadPool.h"
#include "protocol/MainTask.h"
#include "protocol/RequestRoutes.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace veltaro {

namespace {

constexpr std::size_t kReadChunk = 8192;
// Pieces read from one connection per wake-up, so that one fast sender cannot keep the
// others waiting; the rest is read at the next round.
constexpr int kChunksPerRound = 16;
constexpr int kEventsPerWait = 256;

int checked(int fd, const char* operation) {
    if (fd < 0) {
        const int error = errno;
        throw Socket::IoError(std::string(std::strerror(error)) + " (" + operation + " failed)", error);
    }
    return fd;
}

}  // namespace

ConnectionPoller::Descriptor::~Descriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

ConnectionPoller::ConnectionPoller(ThreadPool& workers, std::size_t maxConnections,
                                   std::chrono::milliseconds idleTimeout,
                                   std::chrono::milliseconds requestDeadline)
    : workers_(workers),
      maxConnections_(std::max<std::size_t>(maxConnections, 1)),
      idleTimeout_(idleTimeout),
      requestDeadline_(requestDeadline),
      epoll_(checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wakeUp_(checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeUp_.get();
    checked(::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeUp_.get(), &event), "epoll_ctl");
    thread_ = std::thread([this] { loop(); });
}

ConnectionPoller::~ConnectionPoller() {
    stop();
}

void ConnectionPoller::add(Socket socket) {
    {
        MutexLock lock(mutex_);
        if (stopping_) {
            return;  // the socket closes here
        }
        incoming_.push_back(std::move(socket));
    }
    wake();
}

void ConnectionPoller::stop() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ConnectionPoller::wake() {
    const std::uint64_t one = 1;
    // A full counter still wakes the poller; nothing to do on failure.
    [[maybe_unused]] ssize_t written = ::write(wakeUp_.get(), &one, sizeof one);
}

void ConnectionPoller::loop() {
    // A failure of the machinery itself (memory, a worker that cannot start) costs the
    // connection at hand, never the poller.
    auto guarded = [](auto&& work) {
        try {
            work();
        } catch (const std::exception& e) {
            Log::error("The connection poller could not handle a connection:", e);
        }
    };
    epoll_event events[kEventsPerWait];
    for (;;) {
        const int count = ::epoll_wait(epoll_.get(), events, kEventsPerWait, nextTimeout());
        if (count < 0 && errno != EINTR) {
            const int error = errno;
            Log::error("The connection poller could not wait for input:",
                       Socket::IoError(std::string(std::strerror(error)) + " (epoll_wait failed)", error));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        bool woken = false;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.fd == wakeUp_.get()) {
                woken = true;
                continue;
            }
            auto found = byDescriptor_.find(events[i].data.fd);
            if (found != byDescriptor_.end()) {
                guarded([&] { readFrom(found->second); });
            }
        }
        if (woken) {
            std::uint64_t value = 0;
            [[maybe_unused]] ssize_t read = ::read(wakeUp_.get(), &value, sizeof value);
            std::vector<Socket> incoming;
            bool stopping = false;
            {
                MutexLock lock(mutex_);
                incoming.swap(incoming_);
                stopping = stopping_;
            }
            if (stopping) {
                break;
            }
            for (Socket& socket : incoming) {
                guarded([&] { admit(std::move(socket)); });
            }
        }
        guarded([&] { expire(); });
    }
    // The stop: connections that have not completed their request are closed unanswered.
    for (Connection& connection : order_) {
        try {
            connection.socket.close();
        } catch (const std::exception&) {
            // the server is stopping; the descriptor is released all the same
        }
    }
    order_.clear();
    byDescriptor_.clear();
    deadlines_.clear();
    waitingCount_.store(0);
    MutexLock lock(mutex_);
    incoming_.clear();
}

void ConnectionPoller::admit(Socket socket) {
    // Room for the new connection: the one idle longest gives way.
    while (!order_.empty() && order_.size() + busy_->load() >= maxConnections_) {
        failAndFinish(order_.begin(),
                      Socket::IoError("The connection was closed to make room for a new one: " +
                                      std::to_string(maxConnections_) + " connections are open."));
    }
    const int fd = socket.fd();
    order_.push_back(Connection{std::move(socket), RequestReader(), std::chrono::steady_clock::now(), {}});
    auto connection = std::prev(order_.end());
    byDescriptor_.emplace(fd, connection);
    waitingCount_.store(order_.size());
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        failAndFinish(connection,
                      Socket::IoError(std::string(std::strerror(error)) + " (epoll_ctl failed)", error));
    }
}

void ConnectionPoller::readFrom(Order::iterator connection) {
    char chunk[kReadChunk];
    Socket& socket = connection->socket;
    RequestReader& reader = connection->reader;
    for (int round = 0; round < kChunksPerRound && !reader.complete(); ++round) {
        try {
            const std::ptrdiff_t count = socket.receiveAvailable(chunk, sizeof chunk);
            if (count < 0) {
                reader.inputPaused();
                if (!reader.complete()) {
                    return;  // everything that has arrived is taken; wait for more
                }
            } else if (count == 0) {
                reader.endOfInput();
            } else {
                connection->lastInput = std::chrono::steady_clock::now();
                if (!connection->deadline) {
                    connection->deadline =
                        deadlines_.emplace(connection->lastInput + requestDeadline_, connection);
                }
                order_.splice(order_.end(), order_, connection);
                reader.feed(std::string_view(chunk, static_cast<std::size_t>(count)));
                // The end of a header line completes the request unless more has arrived.
                if (reader.atLineEnd() && socket.pendingBytes() == 0) {
                    reader.inputPaused();
                }
            }
        } catch (...) {
            reader.fail(std::current_exception());
        }
    }
    if (reader.complete()) {
        finish(connection);
    }
}

void ConnectionPoller::failAndFinish(Order::iterator connection, const Socket::IoError& failure) {
    connection->reader.fail(std::make_exception_ptr(failure));
    finish(connection);
}

void ConnectionPoller::finish(Order::iterator connection) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->socket.fd(), nullptr);
    byDescriptor_.erase(connection->socket.fd());
    if (connection->deadline) {
        deadlines_.erase(*connection->deadline);
    }
    Socket socket = std::move(connection->socket);
    RequestReader reader = std::move(connection->reader);
    order_.erase(connection);
    waitingCount_.store(order_.size());

    if (RequestRoutes::answeredOnPoller(reader)) {
        // Nothing to wait for: the task writes its short answer (or only logs the failure)
        // and hands the socket to the deferred close, which does not wait. A control request
        // is answered this way even while every worker waits for the database.
        MainTask(std::move(socket), std::move(reader)).run();
        return;
    }
    auto task = std::make_shared<MainTask>(std::move(socket), std::move(reader));
    // Counts the connection as open until its task has ended (or has been dropped by a pool
    // that was shut down, which closes the connection unanswered).
    struct Busy {
        std::shared_ptr<std::atomic<std::size_t>> count;
        explicit Busy(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {
            count->fetch_add(1);
        }
        ~Busy() { count->fetch_sub(1); }
    };
    auto busy = std::make_shared<Busy>(busy_);
    workers_.execute([task, busy] { task->run(); });
}

void ConnectionPoller::expire() {
    const auto now = std::chrono::steady_clock::now();
    while (!order_.empty() && order_.front().lastInput + idleTimeout_ <= now) {
        failAndFinish(order_.begin(), RequestReader::idleFailure(idleTimeout_));
    }
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        failAndFinish(deadlines_.begin()->second, RequestReader::deadlineFailure(requestDeadline_));
    }
}

int ConnectionPoller::nextTimeout() {
    std::optional<std::chrono::steady_clock::time_point> due;
    if (!order_.empty()) {
        due = order_.front().lastInput + idleTimeout_;
    }
    if (!deadlines_.empty() && (!due || deadlines_.begin()->first < *due)) {
        due = deadlines_.begin()->first;
    }
    if (!due) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60 * 60 * 1000));
}

}  // namespace veltaro
