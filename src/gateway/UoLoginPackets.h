#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "federation/RegisteredShard.h"

namespace quorvel {

// The two login-protocol packets the appliance builds itself.
class UoLoginPackets {
public:
    // A 16-bit length field holds at most 6 + 40 * 1638 bytes; entries past
    // that are left out so the announced length is always the real one.
    static constexpr std::size_t MaxServerListEntries = 1638;
    static constexpr std::size_t ServerListEntrySize = 40;
    static constexpr std::size_t ServerListHeaderSize = 6;
    static constexpr std::size_t ServerListNameBytes = 31;

    // 0xA8 game server list, one entry per shard in the order given; prints
    // one "ServerList -> " line per entry.
    static std::vector<uint8_t> BuildServerList(std::span<const RegisteredShardPtr> shards);
    // 0x82 login denied with the reason code.
    static std::vector<uint8_t> BuildLoginDenied(uint8_t reason);

    // The shard name as 7-bit ASCII: one 0x3F per code point outside ASCII,
    // at most ServerListNameBytes bytes.
    static std::vector<uint8_t> EncodeServerName(std::string_view utf8Name);
    // First octet first; an IPv6 address gives its last four bytes.
    static std::array<uint8_t, 4> ServerAddressBytes(const boost::asio::ip::address& address);
};

}  // namespace quorvel
