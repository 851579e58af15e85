#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace veltaro::test {

// Shell commands run to completion, for tests that drive installed tools (cmake --install,
// systemd-analyze, cpack, lintian, promtool).
class Shell {
  public:
    // Runs `command` with sh -c; the exit status (-1 when killed) and everything it printed
    // on standard output and standard error.
    static std::pair<int, std::string> run(const std::string& command);
    // `path` in single quotes for a command line.
    static std::string quoted(const std::filesystem::path& path);
};

}  // namespace veltaro::test
