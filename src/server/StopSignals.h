#pragma once

namespace veltaro {

// SIGINT and SIGTERM (Ctrl-C in the foreground, a service manager's stop) stop a running
// server in the same order as the /shutdown command, so that the log still ends with
// "Server shutdown gracefully.".
class StopSignals {
  public:
    // Blocks both signals in the calling thread (and so in every thread started after it)
    // and starts the one thread that waits for them. Call on the main thread before the
    // pools exist.
    static void install();
};

}  // namespace veltaro
