#pragma once

#include <string>

namespace veltaro {

// The process entry: fixed locale, configuration, command line (start, status, stop), log,
// index, listener.
class QvServer {
  public:
    static constexpr const char* kUsage = "QvServer: {start|stop} should be passed as arguments.";
    static constexpr const char* kLocale = "C.UTF-8";

    // A configuration that does not load or a server that does not start: distinct from the
    // status 1 of start, status and stop, so that a service manager or a monitoring check
    // never reads the failure as success.
    static constexpr int kStartFailure = 2;

    // Returns the exit status. Start failures are printed on standard error (and logged at
    // FATAL once the log exists) and give kStartFailure.
    static int main(int argc, char** argv);

  private:
    static int run(int argc, char** argv, bool& logReady);
};

}  // namespace veltaro
