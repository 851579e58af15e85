#pragma once

#include "protocol/GetResult.h"
#include "protocol/Reply.h"
#include "protocol/RequestReader.h"

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

namespace veltaro {

// The command paths of the control protocol, one entry each: where the request is answered,
// its handler, and the label under which /metrics counts it. A new path is one entry here and
// its handler. A path that matches no entry (compared exactly and case-sensitively) takes the
// unknown-path route: a WARN, no answer, counted as "other".
//
// Dispatch needs no socket: a handler gets the parsed request and the peer's address and
// returns the reply, which the request task writes.
class RequestRoutes {
  public:
    // Where a complete request is answered. On the poller: on the connection poller's own
    // thread, for commands that wait for nothing (no database, no index, no lock held for
    // long), so that they answer at once even while every request worker is busy. By a
    // worker: on MainPool, for the rest.
    enum class Place { Poller, Worker };

    struct Request {
        const GetResult& request;
        const sockaddr_storage& peer;
    };
    using Handler = Reply (*)(const Request& request);

    struct Route {
        std::string_view path;
        Place place;
        Handler handler;
        std::string_view label;  // veltaro_requests_total{path="..."}
        // Its duration and whether it answered EMPTY go to the search histogram.
        bool timedAsSearch = false;
    };

    // Every command, in the order the paths are looked up.
    static const std::vector<Route>& table();
    // The route of `path`: its entry, or the unknown-path route.
    static const Route& find(const std::string& path);
    // Every label a request can be counted under (the table's and "other").
    static std::vector<std::string> labels();

    // True for a complete request that is answered on the poller: one whose route says so,
    // and one that failed while it was read (which only logs and closes).
    static bool answeredOnPoller(const RequestReader& request);

    // Counts the request under its route's label, runs the handler and, for a search, records
    // its duration and outcome. A handler's failure is thrown to the request task.
    static Reply dispatch(const GetResult& request, const sockaddr_storage& peer);
};

}  // namespace veltaro
