#include "protocol/ServerControl.h"

namespace veltaro {

ServerControl::Actions& ServerControl::actions() {
    static Actions installed;
    return installed;
}

void ServerControl::install(std::function<void()> queueEventTask, std::function<void()> shutdownServer) {
    actions() = Actions{std::move(queueEventTask), std::move(shutdownServer)};
}

void ServerControl::queueEventTask() {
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
