/*
 * Drives one IPv4 TCP socket, opened in the constructor and closed in the destructor. After
 * shutdownWrite ends the sending direction, receiveAll can still read the answer, and it leaves in
 * closed_ whether the connection ended or the wait ran out.
 */
#include "support/TcpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veltaro::test {

TcpClient::TcpClient(int port) : TcpClient("127.0.0.1", port) {}

TcpClient::TcpClient(const std::string& ipv4Address, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ipv4Address.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + ipv4Address);
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here;
        // errno is saved first because close may change it.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect to port " + std::to_string(port) + ": " + std::strerror(error));
    }
}

TcpClient::~TcpClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool TcpClient::send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the bytes, so the loop goes on from `sent`.
        // MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE that would
        // end the test process.
        ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

void TcpClient::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

std::string TcpClient::receiveAll(std::chrono::milliseconds quiet) {
    std::string received;
    closed_ = false;
    char buffer[16384];
    for (;;) {
        pollfd descriptor{fd_, POLLIN, 0};
        // The limit holds for each wait, not for the whole call: with 30 s, a peer sending one
        // byte every 20 s keeps the loop going.
        int ready = ::poll(&descriptor, 1, static_cast<int>(quiet.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return received;
        }
        ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // 0 is an orderly close, a negative count an error such as a reset; the bytes received
        // before it are still returned.
        if (count <= 0) {
            closed_ = true;
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace veltaro::test
