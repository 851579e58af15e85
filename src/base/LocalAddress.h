#pragma once

#include <sys/socket.h>

#include <string>

namespace veltaro {

// Whether a peer address belongs to this machine, for the commands that only the
// machine's own command line may send (/shutdown).
class LocalAddress {
  public:
    // True for a loopback address (127.0.0.0/8, ::1) and for any address of a local
    // network interface; an IPv4 address mapped into IPv6 counts as the IPv4 address.
    // Asks the kernel by binding a datagram socket to the address (no netlink socket, so it
    // works where a sandbox allows only AF_UNIX, AF_INET and AF_INET6); a machine that lets
    // any address be bound (net.ipv4.ip_nonlocal_bind=1) counts every unicast address as
    // its own.
    static bool isOwn(const sockaddr_storage& address);
    // The address reduced to its plain form: IPv4 stays IPv4, an IPv4 address mapped into
    // IPv6 becomes IPv4; `bytes` holds 4 or 16 bytes. False for other families.
    static bool plainForm(const sockaddr_storage& address, int& family, unsigned char (&bytes)[16]);
    // The address as text ("127.0.0.1", "2001:db8::1"); "unknown" for other families.
    static std::string toText(const sockaddr_storage& address);
};

}  // namespace veltaro
