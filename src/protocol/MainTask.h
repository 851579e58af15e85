#pragma once

#include "base/Socket.h"
#include "protocol/GetResult.h"
#include "protocol/RequestReader.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace veltaro {

// One connection of the control protocol: takes the request (the request line and the
// header lines that have arrived, see RequestReader), dispatches on the path, answers and
// hands the socket to the deferred close. Runs once and never throws: on a MainPool worker
// for most requests, on the connection poller's thread for the few that answer at once (see
// answersAtOnce) and for one that failed while it was read (which only logs and closes).
class MainTask {
  public:
    // A request line longer than this is refused like one that cannot be parsed.
    static constexpr std::size_t kMaxRequestLine = RequestReader::kMaxRequestLine;
    // A connection that sends nothing for this long while its request is read is dropped.
    static constexpr std::chrono::milliseconds kIdleTimeout{60000};

    // A connection whose request the task reads itself, in `run`.
    explicit MainTask(Socket socket, std::chrono::milliseconds idleTimeout = kIdleTimeout)
        : socket_(std::move(socket)), idleTimeout_(idleTimeout) {}
    // A connection whose request has been read (`request.complete()`).
    MainTask(Socket socket, RequestReader request)
        : socket_(std::move(socket)), idleTimeout_(kIdleTimeout), request_(std::move(request)) {}

    void run();

    // True for a request that is answered without waiting for anything (/status, /version,
    // /index_request, a failed request), so that it needs no request worker: those answer at
    // once even while every worker waits for a slow database. Every other request (a search,
    // a stop, /health, an unknown path) goes to a worker.
    static bool answersAtOnce(const RequestReader& request);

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
    RequestReader request_;
};

}  // namespace veltaro
