#pragma once

#include "base/Socket.h"
#include "protocol/RequestReader.h"

#include <chrono>
#include <cstddef>

namespace veltaro {

// One connection of the control protocol: takes the request (the request line and the
// header lines that have arrived, see RequestReader), dispatches it through RequestRoutes,
// writes the reply, does what follows it (wake the event task, stop the server) and hands
// the socket to the deferred close. Runs once and never throws: on a MainPool worker or on
// the connection poller's thread, as the request's route says
// (RequestRoutes::answeredOnPoller).
class MainTask {
  public:
    // A request line longer than this is refused like one that cannot be parsed.
    static constexpr std::size_t kMaxRequestLine = RequestReader::kMaxRequestLine;
    // A connection that sends nothing for this long while its request is read is dropped.
    static constexpr std::chrono::milliseconds kIdleTimeout{60000};

    // A connection whose request has been read (`request.complete()`), by the connection
    // poller.
    MainTask(Socket socket, RequestReader request)
        : socket_(std::move(socket)), request_(std::move(request)) {}

    void run();

  private:
    void handle();

    Socket socket_;
    RequestReader request_;
};

}  // namespace veltaro
