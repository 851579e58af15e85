#pragma once

#include <functional>

namespace veltaro {

// What a request may ask of the process around it: wake the event task, stop the server.
// The process (server/) installs both actions before it accepts the first connection; until
// then, and in tests that install nothing, both do nothing.
class ServerControl {
  public:
    static constexpr const char* kVersion = VELTARO_VERSION;

    static void install(std::function<void()> queueEventTask, std::function<void()> shutdownServer);

    // Queues one event task unless one is already queued.
    static void queueEventTask();
    // The whole stop of the server once the client of /shutdown has been answered.
    static void shutdownServer();

  private:
    struct Actions {
        std::function<void()> queueEventTask;
        std::function<void()> shutdownServer;
    };
    static Actions& actions();
};

}  // namespace veltaro
