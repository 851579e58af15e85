#include "protocol/RequestRoutes.h"

#include "base/LocalAddress.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "db/DBCM.h"
#include "protocol/SearchCommand.h"
#include "protocol/ServerControl.h"

#include <chrono>
#include <sstream>

namespace veltaro {

namespace {

Reply indexRequest(const RequestRoutes::Request&) {
    return Reply::plain("OK", Reply::FollowUp::QueueEventTask);
}

Reply shutdown(const RequestRoutes::Request& request) {
    // Only this machine's own command line may stop the server.
    if (!LocalAddress::isOwn(request.peer)) {
        Log::warn("/shutdown request from [" + LocalAddress::toText(request.peer) +
                  "] was refused: the peer is not an address of this machine.");
        return Reply::silent();
    }
    Log::info("/shutdown request was received. OK.");
    return Reply::plain("OK", Reply::FollowUp::StopServer);
}

Reply version(const RequestRoutes::Request&) {
    return Reply::plain(ServerControl::kVersion);
}

Reply status(const RequestRoutes::Request&) {
    return Reply::plain("OK");
}

// Both bodies come from state that the process keeps up to date in the background; building
// them waits for nothing.
Reply health(const RequestRoutes::Request&) {
    return Reply::plain(ServerControl::health());
}

Reply metrics(const RequestRoutes::Request&) {
    return Reply::plain(ServerControl::metrics());
}

Reply search(const RequestRoutes::Request& request) {
    // A database that does not answer costs this search its answer ("EMPTY"), never the
    // worker: request workers wait for it at most db.request_timeout_ms.
    DBCM::limitWaits(DBCM::requestWaitLimit());
    // The whole answer is buffered and written at once; a failure before the header leaves
    // the connection without any bytes.
    std::ostringstream writer;
    const SearchCommand::Outcome outcome = SearchCommand::handle(request.request, writer);
    return Reply{writer.str(),
                 outcome == SearchCommand::Outcome::Empty ? Reply::Outcome::Empty : Reply::Outcome::Answered,
                 Reply::FollowUp::None};
}

Reply unknown(const RequestRoutes::Request& request) {
    Log::warn("Unknown command [" + Log::printable(request.request.getPath()) + "] sent to QvServer.");
    return Reply::silent();
}

using Place = RequestRoutes::Place;

// Logging a line waits for nothing either.
const RequestRoutes::Route kUnknown{"", Place::Poller, unknown, "other"};

}  // namespace

const std::vector<RequestRoutes::Route>& RequestRoutes::table() {
    static const std::vector<Route> routes = {
        {"/index_request", Place::Poller, indexRequest, "/index_request"},
        // Lingers before it stops the server.
        {"/shutdown", Place::Worker, shutdown, "/shutdown"},
        {"/version", Place::Poller, version, "/version"},
        {"/status", Place::Poller, status, "/status"},
        {"/health", Place::Poller, health, "/health"},
        {"/metrics", Place::Poller, metrics, "/metrics"},
        {"/search", Place::Worker, search, "/search", true},
    };
    return routes;
}

const RequestRoutes::Route& RequestRoutes::find(const std::string& path) {
    for (const Route& route : table()) {
        if (route.path == path) {
            return route;
        }
    }
    return kUnknown;
}

std::vector<std::string> RequestRoutes::labels() {
    std::vector<std::string> labels;
    for (const Route& route : table()) {
        labels.emplace_back(route.label);
    }
    labels.emplace_back(kUnknown.label);
    return labels;
}

bool RequestRoutes::answeredOnPoller(const RequestReader& request) {
    return request.failed() || find(request.request().getPath()).place == Place::Poller;
}

Reply RequestRoutes::dispatch(const GetResult& request, const sockaddr_storage& peer) {
    const Route& route = find(request.getPath());
    Metrics::countRequest(std::string(route.label));
    const auto started = std::chrono::steady_clock::now();
    Reply reply = route.handler(Request{request, peer});
    if (route.timedAsSearch) {
        Metrics::recordSearch(std::chrono::steady_clock::now() - started,
                              reply.outcome == Reply::Outcome::Empty);
    }
    return reply;
}

}  // namespace veltaro
