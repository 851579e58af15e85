#pragma once

#include "base/VeltaroError.h"

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace veltaro {

// One TCP socket (listening or connected), closed when the object ends. Input of a
// connected socket is buffered by lines. A Socket is used by one thread at a time; only
// `shutdownListener` may be called from another thread while `accept` waits.
class Socket {
  public:
    // A failure of a socket operation (bind, accept, read, write, close).
    class IoError : public VeltaroError {
      public:
        explicit IoError(const std::string& message, int code = 0) : VeltaroError(message), code_(code) {}
        int code() const { return code_; }  // the errno value, 0 when none applies

      private:
        int code_;
    };

    Socket() = default;
    explicit Socket(int fd);
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A socket listening on all interfaces (IPv6 and IPv4 where the machine has both) on
    // `port` with room for `backlog` pending connections. Throws IoError when the port is
    // outside 0-65535 or binding fails.
    static Socket listenOn(int port, int backlog);
    // The same on one local address: an IPv4 or IPv6 literal ("127.0.0.1", "::1"); the
    // empty string, "*", "0.0.0.0" and "::" mean every interface as above. Throws IoError
    // when the text is no address or binding fails.
    static Socket listenOn(const std::string& address, int port, int backlog);
    // Waits for the next connection. Throws IoError when waiting fails, also after
    // shutdownListener.
    Socket accept();
    // Makes a waiting `accept` fail at once and refuses further connections; the descriptor
    // itself is released by close or the destructor.
    void shutdownListener();
    // The local port in decimal terms.
    int localPort() const;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The address of the connected peer (as taken at accept; empty family for others).
    const sockaddr_storage& peerAddress() const { return peer_; }

    // Reads what has arrived, without waiting, straight into `buffer`: the number of bytes
    // read, 0 at the end of the input, -1 when nothing has arrived. Throws IoError on a read
    // failure.
    std::ptrdiff_t receiveAvailable(char* buffer, std::size_t capacity);
    // The number of bytes received by the system and not yet read.
    std::size_t pendingBytes() const;
    // Writes every byte (no SIGPIPE); throws IoError when the peer has gone.
    void writeAll(std::string_view bytes);
    // Discards the input already received (so that the close ends with FIN rather than
    // RST) and closes. Throws IoError when closing fails. Closing a closed socket does
    // nothing.
    void close();

  private:
    void release() noexcept;

    int fd_ = -1;
    sockaddr_storage peer_{};
};

}  // namespace veltaro
