#include "base/LocalAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace veltaro {

namespace {

// The address reduced to its plain form: IPv4 stays IPv4, an IPv4-mapped IPv6 address
// becomes IPv4. Returns false for families other than IPv4 and IPv6.
bool normalise(const sockaddr* address, int& family, unsigned char (&bytes)[16]) {
    if (address == nullptr) {
        return false;
    }
    if (address->sa_family == AF_INET) {
        family = AF_INET;
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            family = AF_INET;
            std::memcpy(bytes, v6.s6_addr + 12, 4);
        } else {
            family = AF_INET6;
            std::memcpy(bytes, v6.s6_addr, 16);
        }
        return true;
    }
    return false;
}

// Whether the machine holds `bytes` as one of its own addresses: a socket may be bound to an
// address only where an interface carries it (EADDRNOTAVAIL otherwise). Unlike listing the
// interfaces (getifaddrs), this needs no netlink socket, which a service's sandbox may deny
// (RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6). Port 0 takes no port from anyone.
bool bindable(int family, const unsigned char (&bytes)[16], std::uint32_t scope) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int result = -1;
    if (family == AF_INET) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, bytes, 4);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, bytes, 16);
        v6.sin6_scope_id = scope;  // a link-local address is bound on its own interface
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    ::close(fd);
    return result == 0;
}

}  // namespace

bool LocalAddress::plainForm(const sockaddr_storage& address, int& family, unsigned char (&bytes)[16]) {
    return normalise(reinterpret_cast<const sockaddr*>(&address), family, bytes);
}

bool LocalAddress::isOwn(const sockaddr_storage& address) {
    int family = 0;
    unsigned char bytes[16] = {0};
    if (!normalise(reinterpret_cast<const sockaddr*>(&address), family, bytes)) {
        return false;
    }
    if (family == AF_INET && bytes[0] == 127) {
        return true;
    }
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (family == AF_INET6 && std::memcmp(bytes, kLoopback6, 16) == 0) {
        return true;
    }
    // The wildcard (0.0.0.0/8, ::) and group addresses are nobody's own, though a socket may
    // be bound to them.
    static const unsigned char kUnspecified6[16] = {0};
    if (family == AF_INET ? (bytes[0] == 0 || bytes[0] >= 224)
                          : (bytes[0] == 0xff || std::memcmp(bytes, kUnspecified6, 16) == 0)) {
        return false;
    }
    std::uint32_t scope = 0;
    if (family == AF_INET6 && address.ss_family == AF_INET6) {
        scope = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_scope_id;
    }
    return bindable(family, bytes, scope);
}

std::string LocalAddress::toText(const sockaddr_storage& address) {
    int family = 0;
    unsigned char bytes[16] = {0};
    if (!normalise(reinterpret_cast<const sockaddr*>(&address), family, bytes)) {
        return "unknown";
    }
    char text[INET6_ADDRSTRLEN] = {0};
    if (inet_ntop(family, bytes, text, sizeof text) == nullptr) {
        return "unknown";
    }
    return text;
}

}  // namespace veltaro
