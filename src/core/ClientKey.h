#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel {

// A client address as 16 bytes: an IPv4 address (or an IPv4-mapped IPv6
// address) in its mapped form, an IPv6 address as its /64, which one
// subscriber usually holds whole. Small enough to key per-client state for
// a flood of addresses.
struct ClientKey {
    uint64_t High = 0;
    uint64_t Low = 0;

    static ClientKey Of(const boost::asio::ip::address& address);
    // The address that stands for the client: dotted IPv4, or the /64's first address.
    std::string ToString() const;

    bool operator==(const ClientKey&) const = default;
};

struct ClientKeyHash {
    std::size_t operator()(const ClientKey& key) const noexcept {
        // Mixed, so that the /64s and IPv4 addresses that differ in few bits spread over the buckets.
        uint64_t mixed = key.High * 0x9E3779B97F4A7C15ull ^ key.Low;
        mixed ^= mixed >> 32;
        mixed *= 0xD6E8FEB86659FD93ull;
        mixed ^= mixed >> 32;
        return static_cast<std::size_t>(mixed);
    }
};

}  // namespace quorvel
