/*
 * Looks up the VmRSS line in a process's status file under /proc.
 */
#include "support/ResidentSize.h"

#include <fstream>
#include <string>

namespace veltaro::test {

long residentKiB(pid_t pid) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // stol() skips the leading blanks and stops at the unit: "VmRSS:   5120 kB" gives
            // 5120.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

}  // namespace veltaro::test
