/*
 * Receives datagrams on a Unix socket bound to a file path; the object owns both the descriptor
 * and the file.
 */
#include "support/NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

namespace veltaro::test {

NotifySocket::NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path must leave room for a closing zero, which the zeroed address supplies because copy
    // adds none.
    if (fd_ < 0 || text.size() >= sizeof address.sun_path) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("no notification socket");
    }
    text.copy(address.sun_path, text.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("could not bind the notification socket");
    }
}

NotifySocket::~NotifySocket() {
    ::close(fd_);
    // Closing leaves the socket's file in place, so it is removed here, without throwing from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string NotifySocket::receive(std::chrono::seconds timeout) {
    pollfd descriptor{fd_, POLLIN, 0};
    // poll counts in milliseconds, so 5 seconds become 5000. A time-out and an error both give "".
    if (::poll(&descriptor, 1, static_cast<int>(timeout.count() * 1000)) <= 0) {
        return "";
    }
    char buffer[4096];
    const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : "";
}

}  // namespace veltaro::test
