#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace veltaro {

// One run of an outside program (rsync) from an argument vector, never through a shell: its
// standard output and error are collected together, standard input is /dev/null. The child is
// ended (SIGTERM, then SIGKILL) when `stop` turns true or `limit` passes.
class ChildProcess {
  public:
    struct Result {
        int exitStatus = -1;   // the exit code; -1 when the child ended by a signal or was stopped
        int signal = 0;        // the signal that ended it, 0 for none
        std::string output;    // standard output and error, at most kMaxOutput bytes
        bool stopped = false;  // ended because of `stop` or `limit`
    };
    static constexpr std::size_t kMaxOutput = 4 * 1024 * 1024;

    // Throws VeltaroError when the program cannot be started (not found, no resources).
    static Result run(const std::vector<std::string>& arguments, const std::atomic<bool>& stop,
                      std::chrono::seconds limit);
};

}  // namespace veltaro
