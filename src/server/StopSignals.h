#pragma once

namespace veltaro {

// SIGINT and SIGTERM (Ctrl-C in the foreground, a service manager's stop) stop a running
// server in the same order as the /shutdown command, so that the log still ends with
// "Server shutdown gracefully.". SIGHUP is logged and otherwise ignored.
class StopSignals {
  public:
    // Blocks SIGHUP in the calling thread, so that a hang-up before the signal thread runs
    // stays pending instead of ending the process. Call first thing on the main thread.
    static void blockHangUp();
    // Blocks the three signals in the calling thread (and so in every thread started after
    // it) and starts the one thread that waits for them. Call on the main thread before the
    // pools exist.
    static void install();
};

}  // namespace veltaro
