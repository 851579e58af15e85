#include "base/LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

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

struct InterfaceListDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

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
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return false;
    }
    std::unique_ptr<ifaddrs, InterfaceListDeleter> list(raw);
    const std::size_t size = family == AF_INET ? 4 : 16;
    for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        int entryFamily = 0;
        unsigned char entryBytes[16] = {0};
        if (normalise(entry->ifa_addr, entryFamily, entryBytes) && entryFamily == family &&
            std::memcmp(entryBytes, bytes, size) == 0) {
            return true;
        }
    }
    return false;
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
