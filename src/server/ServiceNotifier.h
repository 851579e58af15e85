#pragma once

#include <string>

namespace veltaro {

// Tells a service manager (systemd, Type=notify) where the server is in its life. Without
// NOTIFY_SOCKET in the environment every call does nothing.
class ServiceNotifier {
  public:
    // The index is set up and the listening socket accepts connections.
    static void ready(int port);
    // A line for `systemctl status` while the start waits (STATUS=).
    static void status(const std::string& text);
    // The stop has begun.
    static void stopping();
};

}  // namespace veltaro
