#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace veltaro::test {

// A datagram socket bound to a path, as systemd's NOTIFY_SOCKET: a server started with
// NOTIFY_SOCKET naming the path sends its READY=1, STATUS= and STOPPING=1 messages here.
class NotifySocket {
  public:
    explicit NotifySocket(const std::filesystem::path& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next message, or "" when none arrives within `timeout`.
    std::string receive(std::chrono::seconds timeout);

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace veltaro::test
