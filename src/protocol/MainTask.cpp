/*
 * Carries one connection from its parsed request to its close. run catches whatever handle throws,
 * so the socket reaches the deferred closer on success and failure alike. handle writes the answer
 * before it acts on the follow-up.
 */
#include "protocol/MainTask.h"

#include "base/DeferredCloser.h"
#include "base/Log.h"
#include "base/VeltaroError.h"
#include "protocol/RequestRoutes.h"
#include "protocol/ServerControl.h"

#include <thread>

namespace veltaro {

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

void MainTask::handle() {
    // request() rethrows a failure stored while reading, so such a connection is logged by run and
    // closed without any bytes.
    const Reply reply = RequestRoutes::dispatch(request_.request(), socket_.peerAddress());
    if (!reply.bytes.empty()) {
        socket_.writeAll(reply.bytes);
    }
    switch (reply.followUp) {
        case Reply::FollowUp::None:
            break;
        case Reply::FollowUp::QueueEventTask:
            ServerControl::queueEventTask();
            break;
        case Reply::FollowUp::StopServer:
            // The order matters: the answer gets the delay to go out and the socket is closed
            // before the server is told to stop.
            std::this_thread::sleep_for(DeferredCloser::delay());
            socket_.close();
            ServerControl::shutdownServer();
            break;
    }
}

}  // namespace veltaro
