#pragma once

#include <sys/types.h>

namespace veltaro::test {

// The resident size (VmRSS) of process `pid`, this process by default, in KiB; -1 when it
// cannot be read.
long residentKiB(pid_t pid = 0);

}  // namespace veltaro::test
