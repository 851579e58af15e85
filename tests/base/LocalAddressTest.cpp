/*
 * Checks which socket addresses LocalAddress::isOwn accepts as this machine's and how toText
 * writes them. A helper turns text into a sockaddr_storage, while the interface test takes its
 * addresses from getifaddrs and so covers whatever the machine has configured. IPv4 addresses are
 * also tried in their IPv4-mapped IPv6 form, which has to give the same answer.
 */
#include "base/LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>

namespace veltaro {
namespace {

// Tries IPv4, then IPv6; text that is neither fails the test and returns the zeroed storage, whose
// family is AF_UNSPEC.
sockaddr_storage address(const char* text) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return storage;
}

TEST(LocalAddressTest, LoopbackIsOwn) {
    for (const char* text : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(LocalAddress::isOwn(address(text))) << text;
    }
}

TEST(LocalAddressTest, ForeignAddressesAreRefused) {
    // Documentation ranges: never configured on a test machine.
    for (const char* text :
         {"192.0.2.1", "198.51.100.7", "2001:db8::1", "::ffff:192.0.2.1", "0.0.0.0", "::"}) {
        EXPECT_FALSE(LocalAddress::isOwn(address(text))) << text;
    }
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_FALSE(LocalAddress::isOwn(unix));
    sockaddr_storage none{};
    EXPECT_FALSE(LocalAddress::isOwn(none));
}

TEST(LocalAddressTest, EveryInterfaceAddressIsOwn) {
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int seen = 0;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs leaves ifa_addr null for an interface without an address.
        if (entry->ifa_addr == nullptr)
            continue;
        sockaddr_storage storage{};
        if (entry->ifa_addr->sa_family == AF_INET) {
            // Copies by the family's own size, as a plain sockaddr is too short for an IPv6
            // address.
            std::memcpy(&storage, entry->ifa_addr, sizeof(sockaddr_in));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            std::memcpy(&storage, entry->ifa_addr, sizeof(sockaddr_in6));
        } else {
            continue;
        }
        ++seen;
        EXPECT_TRUE(LocalAddress::isOwn(storage)) << LocalAddress::toText(storage);
        // The same IPv4 address as a client of a dual-stack listener sees it.
        if (storage.ss_family == AF_INET) {
            const std::string mapped = "::ffff:" + LocalAddress::toText(storage);
            EXPECT_TRUE(LocalAddress::isOwn(address(mapped.c_str()))) << mapped;
        }
    }
    freeifaddrs(list);
    // Without this, a list with no IP address would pass with nothing checked.
    EXPECT_GT(seen, 0);
}

TEST(LocalAddressTest, TextForm) {
    EXPECT_EQ(LocalAddress::toText(address("192.0.2.1")), "192.0.2.1");
    EXPECT_EQ(LocalAddress::toText(address("::ffff:192.0.2.1")), "192.0.2.1");
    EXPECT_EQ(LocalAddress::toText(address("2001:db8::1")), "2001:db8::1");
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_EQ(LocalAddress::toText(unix), "unknown");
}

}  // namespace
}  // namespace veltaro
