/*
 * Hands a command line to the shell through a pipe and returns its exit status with the collected
 * output.
 */
#include "support/Shell.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace veltaro::test {

std::pair<int, std::string> Shell::run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "popen failed"};
    }
    std::array<char, 4096> buffer;
    std::size_t count = 0;
    // The pipe is read to its end before pclose waits, since a command blocked on a full pipe
    // would not exit.
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), count);
    }
    const int raw = ::pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, output};
}

std::string Shell::quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

}  // namespace veltaro::test
