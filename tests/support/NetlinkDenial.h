#pragma once

namespace veltaro::test {

// What systemd's RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 does to a service, for a
// process the test starts by hand: a seccomp filter under which socket(AF_NETLINK, ...)
// fails with EAFNOSUPPORT (so getifaddrs fails), while every other call is allowed.
class NetlinkDenial {
  public:
    // Installs the filter on the calling process (a forked child before its exec; the filter
    // is inherited and cannot be lifted). Returns false when the kernel refuses it.
    static bool applyToThisProcess();
};

}  // namespace veltaro::test
