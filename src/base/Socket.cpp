/*
 * Wraps Linux TCP sockets in an object that owns one descriptor, with -1 in fd_ meaning that it
 * owns none. A listener comes from one of the two listenOn forms, accept() turns waiting
 * connections into new Socket objects, and these are read without waiting and written in full.
 * Failed system calls become IoError through fail(), which carries errno along. An orderly end
 * goes through close(), which drains input and reports errors; the destructor and move assignment
 * use release(), which does neither.
 */
#include "base/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace veltaro {

namespace {

std::string systemError(int error) {
    return std::strerror(error);
}

[[noreturn]] void fail(const char* operation) {
    // Saved first, because building the message calls library functions that may change errno.
    int error = errno;
    throw Socket::IoError(systemError(error) + " (" + operation + " failed)", error);
}

constexpr std::size_t kReadChunk = 8192;
// At close, at most this much unread input is discarded to avoid a reset.
constexpr std::size_t kCloseDrainLimit = 1 << 20;

}  // namespace

Socket::Socket(int fd) : fd_(fd) {}

Socket::~Socket() {
    release();
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), peer_(other.peer_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep. For other
    // sources, the descriptor held so far is closed before it is overwritten, or it would leak.
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        peer_ = other.peer_;
    }
    return *this;
}

void Socket::release() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Socket Socket::listenOn(const std::string& address, int port, int backlog) {
    if (address.empty() || address == "*" || address == "0.0.0.0" || address == "::") {
        return listenOn(port, backlog);
    }
    if (port < 0 || port > 65535) {
        throw IoError("Port value out of range: " + std::to_string(port));
    }
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    int family = 0;
    // inet_pton returns 1 only for a valid literal of the given family, so host names end in the
    // error below and no name lookup takes place.
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        family = AF_INET;
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
    } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        family = AF_INET6;
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        throw IoError("[" + address + "] is not an IP address to listen on.");
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    // From here the object owns fd, so a throw from fail() below also closes it. The error is
    // built before that close, so errno still belongs to the failed call.
    Socket socket(fd);
    // SO_REUSEADDR lets a restarted server bind its port while old connections are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int result = family == AF_INET ? ::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4)
                                         : ::bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    if (result != 0) {
        fail("Bind");
    }
    if (::listen(fd, backlog) != 0) {
        fail("Listen");
    }
    return socket;
}

Socket Socket::listenOn(int port, int backlog) {
    if (port < 0 || port > 65535) {
        throw IoError("Port value out of range: " + std::to_string(port));
    }
    // A dual-stack IPv6 socket accepts IPv4 clients as well; fall back to IPv4 only.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The IPv4 fallback depends on creating the socket alone; when an IPv6 socket exists but its
    // bind fails, the call throws and IPv4 is not tried.
    bool v6 = fd >= 0;
    if (!v6) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        fail("socket");
    }
    Socket socket(fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result = 0;
    if (v6) {
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0) {
        fail("Bind");
    }
    if (::listen(fd, backlog) != 0) {
        fail("Listen");
    }
    return socket;
}

Socket Socket::accept() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        fail("Accept");
    }
    Socket socket(fd);
    // The private constructor path sets no peer, so the address that accept4 filled in is stored
    // here for peerAddress().
    socket.peer_ = peer;
    return socket;
}

void Socket::shutdownListener() {
    if (fd_ >= 0) {
        // On Linux this wakes a thread blocked in accept (it fails with EINVAL).
        ::shutdown(fd_, SHUT_RDWR);
    }
}

// Asks the system rather than remembering the argument, so a listener opened on port 0 reports the
// port it was actually given.
int Socket::localPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("getsockname");
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

std::ptrdiff_t Socket::receiveAvailable(char* buffer, std::size_t capacity) {
    if (fd_ < 0) {
        throw IoError("Socket is closed");
    }
    for (;;) {
        // MSG_DONTWAIT makes this one call non-blocking without changing the descriptor's mode.
        // The capacity must be above zero, since reading zero bytes also returns 0 and would look
        // like the end of the input.
        ssize_t count = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
        if (count >= 0) {
            return count;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        fail("Read");
    }
}

std::size_t Socket::pendingBytes() const {
    int count = 0;
    // A closed socket or a failed query counts as nothing pending, so callers get 0 rather than an
    // exception.
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

void Socket::writeAll(std::string_view bytes) {
    if (fd_ < 0) {
        throw IoError("Socket is closed");
    }
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a signal that would
        // end the process by default.
        ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail("Write");
        }
        // send may take just part of the data; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

void Socket::close() {
    if (fd_ < 0) {
        return;
    }
    std::size_t drained = 0;
    char chunk[kReadChunk];
    // The bound keeps a peer that goes on sending from holding up the close: 128 full chunks of
    // 8192 bytes reach 1048576.
    while (drained < kCloseDrainLimit) {
        ssize_t count = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        // End of input, nothing waiting and a read error all just end the draining; the descriptor
        // is closed in each case.
        if (count <= 0)
            break;
        drained += static_cast<std::size_t>(count);
    }
    // fd_ is cleared before the close, so that the destructor does not close the same number again
    // if this fails. Linux frees the descriptor even then, and another thread may already have
    // been given that number.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        fail("Close");
    }
}

}  // namespace veltaro
