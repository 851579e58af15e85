/*
 * Runs a minimal HTTP server on its own thread. The constructor binds, listens and starts the
 * thread; serve then takes one client at a time, records the requested path and answers; the
 * destructor ends the loop and waits for it. The test's thread and the serving thread share the
 * list of paths under a mutex.
 */
#include "support/IndexRequestListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace veltaro::test {

namespace {

// Closes a client's socket on every way out of a loop pass; the -1 of a failed accept is left
// alone.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

IndexRequestListener::IndexRequestListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays zero, so the kernel picks a free one, which getsockname reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("cannot listen on the loopback interface");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the port is known and the mutex and list, declared after the thread, are
    // constructed.
    thread_ = std::thread([this] { serve(); });
}

IndexRequestListener::~IndexRequestListener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    // The descriptor is closed only after the join, so its number cannot be reused while serve
    // still passes it to accept.
    thread_.join();
    ::close(fd_);
}

std::vector<std::string> IndexRequestListener::paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
}

void IndexRequestListener::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.clear();
}

void IndexRequestListener::serve() {
    for (;;) {
        Descriptor client(::accept(fd_, nullptr, nullptr));
        if (client.fd() < 0) {
            return;
        }
        std::string request;
        char buffer[1024];
        // A request may arrive in pieces, so reading goes on to the blank line that ends the
        // headers.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(client.fd(), buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // In "GET /index_request HTTP/1.0" the spaces are at 3 and 18, so 14 characters from
        // position 4 are kept. Without two spaces the whole text is recorded.
        std::size_t start = request.find(' ');
        std::size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
        {
            // Recorded before the answer is sent, so a client that has its "OK" will find the path
            // in paths().
            std::lock_guard<std::mutex> lock(mutex_);
            paths_.push_back(end == std::string::npos ? request : request.substr(start + 1, end - start - 1));
        }
        const std::string answer = "HTTP/1.0 200 OK\r\n\r\nOK";
        (void)::send(client.fd(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
}

}  // namespace veltaro::test
