#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One line of the server list a client is offered.
struct ServerListEntry {
    std::string Name;
    boost::asio::ip::address Address;
    uint8_t LoadPercent = 0;
    uint8_t TimeZone = 0;
};

// The two login-protocol packets the appliance builds itself.
class UoLoginPackets {
public:
    // 0xA8 game server list, one entry per element in the order given;
    // prints one "ServerList -> " line per entry. Entries past what the
    // 16-bit length field holds are left out, so the announced length is
    // always the real one.
    static std::vector<uint8_t> BuildServerList(std::span<const ServerListEntry> entries);
    // 0x82 login denied with the reason code.
    static std::vector<uint8_t> BuildLoginDenied(uint8_t reason);

    // The name as printable 7-bit ASCII: one "?" per control character and per
    // code point outside ASCII, at most UoPacketLayout::ServerListNameBytes bytes.
    static std::vector<uint8_t> EncodeServerName(std::string_view utf8Name);
    // First octet first; an IPv6 address gives its last four bytes.
    static std::array<uint8_t, 4> ServerAddressBytes(const boost::asio::ip::address& address);
};

}  // namespace quorvel
