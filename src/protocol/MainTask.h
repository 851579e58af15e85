#pragma once

#include "base/Socket.h"
#include "protocol/GetResult.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace veltaro {

// One connection of the control protocol: reads the request line, drains the header
// lines that have arrived, dispatches on the path, answers and hands the socket to the
// deferred close. Runs once on a MainPool worker and never throws.
class MainTask {
  public:
    // A request line longer than this is refused like one that cannot be parsed.
    static constexpr std::size_t kMaxRequestLine = 64 * 1024;
    // A connection that sends nothing for this long while its request is read is dropped.
    static constexpr std::chrono::milliseconds kIdleTimeout{60000};

    explicit MainTask(Socket socket, std::chrono::milliseconds idleTimeout = kIdleTimeout)
        : socket_(std::move(socket)), idleTimeout_(idleTimeout) {}

    void run();

    // The exact bytes of an answer: status line, server line, content type, blank line,
    // body (no line end after it).
    static std::string response(const std::string& contentType, const std::string& body);

  private:
    void handle();
    void answer(const std::string& body);
    void shutdownServer();
    // Runs the search command and writes its whole answer; true when it has answered.
    bool dispatchSearch(const GetResult& request);

    Socket socket_;
    const std::chrono::milliseconds idleTimeout_;
};

}  // namespace veltaro
