/*
 * Turns a text list of addresses and networks into binary prefixes once, then matches each peer
 * against them by comparing leading bits. A single address is stored as a network whose prefix
 * covers all its bits, so allows() has one kind of entry to handle. Mapped IPv6 entries are stored
 * as IPv4, to meet the plain form in which LocalAddress::plainForm gives the peer.
 */
#include "base/PeerFilter.h"

#include "base/LocalAddress.h"
#include "base/VeltaroError.h"

#include <arpa/inet.h>

#include <cstring>

namespace veltaro {

namespace {

bool parsePrefixLength(const std::string& text, int maximum, int& length) {
    // At most three digits keep the sum below 1000, so it cannot overflow. An entry ending in a
    // bare slash has an empty length and is refused.
    if (text.empty() || text.size() > 3) {
        return false;
    }
    length = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        length = length * 10 + (c - '0');
    }
    return length <= maximum;
}

}  // namespace

PeerFilter::PeerFilter(const std::string& list) {
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = list.find_first_of(", \t\r\n", at);
        const std::string entry = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? list.size() : end + 1;
        if (entry.empty()) {
            continue;
        }
        const std::size_t slash = entry.find('/');
        const std::string address = entry.substr(0, slash);
        Network network;
        bool valid = false;
        if (inet_pton(AF_INET, address.c_str(), network.bytes.data()) == 1) {
            network.family = AF_INET;
            network.prefixLength = 32;
            valid = true;
        } else if (inet_pton(AF_INET6, address.c_str(), network.bytes.data()) == 1) {
            network.family = AF_INET6;
            network.prefixLength = 128;
            valid = true;
            static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            if (std::memcmp(network.bytes.data(), kMapped, 12) == 0) {
                // ::ffff:192.0.2.7 is the IPv4 address, as peers are compared.
                std::memmove(network.bytes.data(), network.bytes.data() + 12, 4);
                network.family = AF_INET;
                network.prefixLength = 32;
                valid = slash == std::string::npos;  // a mapped network would need its offset
            }
        }
        if (valid && slash != std::string::npos) {
            // The length is passed both as the maximum and as the result. The maximum is taken by
            // value, so the family's 32 or 128 still bounds the number after the result is
            // overwritten.
            valid = parsePrefixLength(entry.substr(slash + 1), network.prefixLength, network.prefixLength);
        }
        if (!valid) {
            throw VeltaroError("[" + entry + "] is neither an IP address nor a network such as 10.0.0.0/8.");
        }
        networks_.push_back(network);
    }
}

bool PeerFilter::allows(const sockaddr_storage& peer) const {
    if (networks_.empty()) {
        return true;
    }
    int family = 0;
    unsigned char bytes[16] = {0};
    // Once a list is set, a peer whose address cannot be brought to plain form is refused.
    if (!LocalAddress::plainForm(peer, family, bytes)) {
        return false;
    }
    for (const Network& network : networks_) {
        if (network.family != family) {
            continue;
        }
        const int whole = network.prefixLength / 8;
        const int rest = network.prefixLength % 8;
        if (std::memcmp(bytes, network.bytes.data(), static_cast<std::size_t>(whole)) != 0) {
            continue;
        }
        // The check also keeps the index inside the array: a /128 has 16 whole bytes, and there is
        // no byte 16 to read.
        if (rest != 0) {
            const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
            if ((bytes[whole] & mask) != (network.bytes[whole] & mask)) {
                continue;
            }
        }
        return true;
    }
    return false;
}

}  // namespace veltaro
