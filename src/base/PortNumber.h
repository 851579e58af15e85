#pragma once

#include <string>

namespace veltaro {

// The value of `qvserver.port` as a number, read the same way by the server, the command line
// and the event task's request for the next task.
class PortNumber {
  public:
    // Decimal integer as the configuration writes it (optional sign, so "+28917" is 28917);
    // throws VeltaroError "For input string: \"...\"" otherwise.
    static int parse(const std::string& text);
};

}  // namespace veltaro
