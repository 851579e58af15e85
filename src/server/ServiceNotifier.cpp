#include "server/ServiceNotifier.h"

#include "base/Log.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstring>
#include <string>

namespace veltaro {

namespace {

void notify(const std::string& state) {
    // 0: NOTIFY_SOCKET stays set, for the message on the way down.
    const int result = sd_notify(0, state.c_str());
    if (result < 0) {
        Log::warn("The service manager could not be told [" + state + "]: " + std::strerror(-result));
    }
}

}  // namespace

void ServiceNotifier::ready(int port) {
    notify("READY=1\nSTATUS=Accepting connections on port " + std::to_string(port));
}

void ServiceNotifier::status(const std::string& text) {
    // One line: systemd shows the status as it is sent.
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    notify("STATUS=" + line);
}

void ServiceNotifier::stopping() {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        notify("STOPPING=1");
    }
}

}  // namespace veltaro
