#include "protocol/MainTask.h"

#include "base/DeferredCloser.h"
#include "base/LocalAddress.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "base/VeltaroError.h"
#include "db/DBCM.h"
#include "protocol/SearchCommand.h"
#include "protocol/ServerControl.h"

#include <sstream>
#include <thread>

namespace veltaro {

std::string MainTask::response(const std::string& contentType, const std::string& body) {
    return "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: " + contentType + "\r\n\r\n" + body;
}

void MainTask::run() {
    try {
        handle();
    } catch (const std::exception& e) {
        Log::warn("An error took place while processing a request in MainTask:", e);
    } catch (...) {
        Log::warn("An error took place while processing a request in MainTask:",
                  VeltaroError("Unknown error"));
    }
    // The close follows 100 milliseconds after the answer on the closer's own thread, so
    // that this worker can take the next connection now.
    DeferredCloser::closeLater(std::move(socket_));
}

bool MainTask::answersAtOnce(const RequestReader& request) {
    if (request.failed()) {
        return true;
    }
    const std::string& path = request.request().getPath();
    return path == "/status" || path == "/version" || path == "/index_request";
}

void MainTask::handle() {
    if (!request_.complete()) {
        request_.readFrom(socket_, idleTimeout_);
    }
    const GetResult& request = request_.request();

    const std::string& path = request.getPath();
    Metrics::countRequest(path);
    if (path == "/index_request") {
        answer("OK");
        ServerControl::queueEventTask();
    } else if (path == "/shutdown") {
        shutdownServer();
    } else if (path == "/version") {
        answer(ServerControl::kVersion);
    } else if (path == "/status") {
        answer("OK");
    } else if (path == "/health") {
        answer(ServerControl::health());
    } else if (path == "/metrics") {
        answer(ServerControl::metrics());
    } else if (path == "/search" && dispatchSearch(request)) {
        // answered by the search command
    } else {
        Log::warn("Unknown command [" + Log::printable(path) + "] sent to QvServer.");
    }
}

void MainTask::answer(const std::string& body) {
    socket_.writeAll(response("text/plain", body));
}

bool MainTask::dispatchSearch(const GetResult& request) {
    // The whole answer is buffered and written at once; a failure before the header leaves
    // the connection without any bytes.
    const auto started = std::chrono::steady_clock::now();
    std::ostringstream writer;
    // A database that does not answer costs this search its answer ("EMPTY"), never the
    // worker: request workers wait for it at most db.request_timeout_ms.
    DBCM::limitWaits(DBCM::requestWaitLimit());
    SearchCommand::handle(request, writer);
    const std::string bytes = writer.str();
    // A failed search ends its body with EMPTY; a found record never does.
    constexpr std::string_view kEmpty = "EMPTY";
    Metrics::recordSearch(std::chrono::steady_clock::now() - started,
                          bytes.size() >= kEmpty.size() &&
                              bytes.compare(bytes.size() - kEmpty.size(), kEmpty.size(), kEmpty) == 0);
    socket_.writeAll(bytes);
    return true;
}

void MainTask::shutdownServer() {
    // Only this machine's own command line may stop the server.
    const sockaddr_storage& peer = socket_.peerAddress();
    if (!LocalAddress::isOwn(peer)) {
        Log::warn("/shutdown request from [" + LocalAddress::toText(peer) +
                  "] was refused: the peer is not an address of this machine.");
        return;
    }
    Log::info("/shutdown request was received. OK.");
    answer("OK");
    std::this_thread::sleep_for(DeferredCloser::delay());
    socket_.close();
    ServerControl::shutdownServer();
}

}  // namespace veltaro
