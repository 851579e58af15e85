/*
 * Builds PeerFilter from a text list of addresses and networks and asks it about peers given as
 * socket addresses. The helper peer turns text into the sockaddr_storage that allows takes, so
 * each case reads as a pair of texts. A list without entries, matching by address or prefix within
 * and across the two IP families, and the exception the constructor throws for a malformed entry
 * are covered in turn.
 */
#include "base/PeerFilter.h"

#include "base/VeltaroError.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace veltaro {
namespace {

// A peer as accept gives it: IPv4, or IPv6 (which includes IPv4 mapped by a dual-stack
// listener, "::ffff:192.0.2.7").
sockaddr_storage peer(const std::string& text) {
    sockaddr_storage storage{};
    if (text.find(':') == std::string::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
    }
    return storage;
}

TEST(PeerFilterTest, EmptyListLetsEveryoneIn) {
    // Separators and white space alone make no entry, so ",, \t" has to behave as "" does.
    for (const char* list : {"", " ", ",, \t"}) {
        const PeerFilter filter(list);
        EXPECT_TRUE(filter.allowsEveryone()) << list;
        EXPECT_TRUE(filter.allows(peer("203.0.113.9"))) << list;
        EXPECT_TRUE(filter.allows(peer("2001:db8::1"))) << list;
    }
    // A Unix-domain peer has no IP address to compare: the filter without entries lets it in, the
    // one with an entry keeps it out.
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_TRUE(PeerFilter().allows(unix));
    EXPECT_FALSE(PeerFilter("127.0.0.1").allows(unix));
}

TEST(PeerFilterTest, AddressesAndNetworks) {
    struct Case {
        const char* list;
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true},  // through a dual-stack listener
        {"::ffff:192.0.2.7", "192.0.2.7", true},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"192.168.4.0/22", "192.168.7.255", true},  // a prefix that ends inside a byte
        {"192.168.4.0/22", "192.168.8.0", false},
        {"192.168.4.0/22", "192.168.3.255", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 network says nothing of IPv6 peers
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"fd00::/8", "fdab:cd::5", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"127.0.0.1, 10.0.0.0/8  fd00::/8", "10.9.9.9", true},  // commas and white space
        {"127.0.0.1,10.0.0.0/8,fd00::/8", "fd12::1", true},
        {"127.0.0.1,10.0.0.0/8,fd00::/8", "192.0.2.1", false},
        {"192.0.2.7/32", "192.0.2.7", true},
    };
    for (const Case& c : cases) {
        const PeerFilter filter(c.list);
        EXPECT_FALSE(filter.allowsEveryone()) << c.list;
        EXPECT_EQ(filter.allows(peer(c.peer)), c.allowed) << c.list << " / " << c.peer;
    }
}

TEST(PeerFilterTest, WrongEntriesAreNamed) {
    for (const char* entry : {"localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0",
                              "192.0.2.300", "10.0.0.0/-1", "::ffff:10.0.0.0/104"}) {
        try {
            // The good entry in front shows that one bad entry fails the whole list and that the
            // message names the bad one alone.
            PeerFilter filter(std::string("127.0.0.1, ") + entry);
            ADD_FAILURE() << entry << " was taken";
        } catch (const VeltaroError& e) {
            EXPECT_EQ(
                std::string(e.what()),
                "[" + std::string(entry) + "] is neither an IP address nor a network such as 10.0.0.0/8.");
        }
    }
}

}  // namespace
}  // namespace veltaro
