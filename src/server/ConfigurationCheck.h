#pragma once

#include <ostream>
#include <string>

namespace veltaro {

// `qvserver check`: loads the configuration file and the `settings` table the way a start
// does, without starting anything, and reads every setting through the reader the server
// itself uses, so that what the check accepts is what a start accepts. Each problem is one
// line on `out`.
class ConfigurationCheck {
  public:
    // How long the check waits for the database (a start waits without limit).
    static constexpr int kDatabaseWaitMs = 10000;

    // 0 when nothing was found wrong, 2 otherwise.
    static int run(const std::string& path, std::ostream& out);
};

}  // namespace veltaro
