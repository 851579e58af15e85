#pragma once

#include <functional>
#include <string>

namespace veltaro {

// What a request may ask of the process around it: wake the event task, stop the server,
// report on it.
// The process (server/) installs both actions before it accepts the first connection; until
// then, and in tests that install nothing, both do nothing.
class ServerControl {
  public:
    static constexpr const char* kVersion = VELTARO_VERSION;

    static void install(std::function<void()> queueEventTask, std::function<void()> shutdownServer);
    // The bodies of /health and /metrics, which the process assembles from every floor.
    static void installReports(std::function<std::string()> health, std::function<std::string()> metrics);

    // Queues one event task unless one is already queued.
    static void queueEventTask();
    // The whole stop of the server once the client of /shutdown has been answered.
    static void shutdownServer();
    // The report bodies; empty until installed.
    static std::string health();
    static std::string metrics();

  private:
    struct Actions {
        std::function<void()> queueEventTask;
        std::function<void()> shutdownServer;
        std::function<std::string()> health;
        std::function<std::string()> metrics;
    };
    static Actions& actions();
};

}  // namespace veltaro
