#pragma once

#include <string>

namespace veltaro {

// The process entry: fixed locale, configuration, command line (start, status, stop, check,
// --help, --version), log, index, listener.
class QvServer {
  public:
    static constexpr const char* kUsage = "QvServer: {start|stop} should be passed as arguments.";
    static constexpr const char* kLocale = "C.UTF-8";

    // A configuration that does not load or a server that does not start: distinct from the
    // status 1 of start, status and stop, so that a service manager or a monitoring check
    // never reads the failure as success.
    static constexpr int kStartFailure = 2;
    // How long `status` and `stop` wait for the server's answer, connecting included.
    static constexpr int kClientTimeoutMs = 5000;

    // Returns the exit status. Start failures are printed on standard error (and logged at
    // FATAL once the log exists) and give kStartFailure.
    static int main(int argc, char** argv);

    // The configuration file: $VELTARO_CONF when set; else, for a binary installed as
    // <prefix>/bin/qvserver, the installed <prefix>/etc/veltaro/veltaro.conf (/etc/veltaro
    // for the prefix /usr) when it exists; else ../conf/veltaro.conf.
    static std::string configurationPath();

  private:
    static int run(int argc, char** argv, bool& logReady);
    // status and stop: only the file is read, never the database.
    static int client(const std::string& form);
};

}  // namespace veltaro
