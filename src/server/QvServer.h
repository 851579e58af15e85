#pragma once

#include <string>

namespace veltaro {

// The process entry: fixed locale, configuration, command line (start, status, stop), log,
// index, listener.
class QvServer {
  public:
    static constexpr const char* kUsage = "QvServer: {start|stop} should be passed as arguments.";
    static constexpr const char* kLocale = "C.UTF-8";

    // Returns the exit status. Start failures are printed on standard error (and logged at
    // FATAL once the log exists) and give status 0.
    static int main(int argc, char** argv);

    // Decimal integer as the configuration writes it (optional sign); throws VeltaroError
    // "For input string: \"...\"" otherwise.
    static int parsePort(const std::string& text);

  private:
    static int run(int argc, char** argv, bool& logReady);
};

}  // namespace veltaro
