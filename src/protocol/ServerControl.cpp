/*
 * Forwards process-level requests to callbacks held in one shared set, so that this code needs no
 * knowledge of the server that supplies them. The two install calls fill separate halves of the
 * set, and each forwarding call tests its callback first.
 */
#include "protocol/ServerControl.h"

namespace veltaro {

ServerControl::Actions& ServerControl::actions() {
    // Built at the first call, so it exists whichever method is used first.
    static Actions installed;
    return installed;
}

void ServerControl::install(std::function<void()> queueEventTask, std::function<void()> shutdownServer) {
    // No lock guards the set, so installing belongs before any thread that may call it.
    actions().queueEventTask = std::move(queueEventTask);
    actions().shutdownServer = std::move(shutdownServer);
}

void ServerControl::installReports(std::function<std::string()> health,
                                   std::function<std::string()> metrics) {
    actions().health = std::move(health);
    actions().metrics = std::move(metrics);
}

std::string ServerControl::health() {
    return actions().health ? actions().health() : std::string();
}

std::string ServerControl::metrics() {
    return actions().metrics ? actions().metrics() : std::string();
}

void ServerControl::queueEventTask() {
    // Calling an empty std::function would throw std::bad_function_call.
    if (actions().queueEventTask) {
        actions().queueEventTask();
    }
}

void ServerControl::shutdownServer() {
    if (actions().shutdownServer) {
        actions().shutdownServer();
    }
}

}  // namespace veltaro
