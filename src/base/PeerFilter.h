#pragma once

#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

namespace veltaro {

// The peers that may talk to the server: a list of addresses and networks, checked right
// after a connection is accepted. An empty list lets everyone in.
class PeerFilter {
  public:
    // Everyone.
    PeerFilter() = default;
    // Entries separated by commas and/or white space, each an IPv4 or IPv6 address
    // ("192.0.2.7", "::1") or a network in prefix form ("10.0.0.0/8", "fd00::/8"). An IPv4
    // peer that reaches a dual-stack listener as a mapped IPv6 address counts as the IPv4
    // address. Throws VeltaroError naming the first entry that is neither.
    explicit PeerFilter(const std::string& list);

    bool allows(const sockaddr_storage& peer) const;
    bool allowsEveryone() const { return networks_.empty(); }

  private:
    struct Network {
        int family = 0;
        std::array<unsigned char, 16> bytes{};
        int prefixLength = 0;  // leading bits that must match
    };
    std::vector<Network> networks_;
};

}  // namespace veltaro
