/*
 * Builds the bytes of the server list and login-denied packets in memory and returns them; nothing
 * is sent here. The list is sized first from the number of entries, then filled at fixed offsets,
 * with each name and address converted on the way. Ids and lengths come from UoPacketLayout, and
 * the methods share no state.
 */
#include "gateway/UoLoginPackets.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <string>

#include "core/Console.h"
#include "gateway/UoPacketLayout.h"

namespace quorvel {

namespace {

// High byte first: 0x0156 is stored as 01 56. Bits above the sixteenth are dropped, so callers
// keep the value at or below 65535.
void PutUInt16(std::vector<uint8_t>& packet, std::size_t at, std::size_t value) {
    packet[at] = static_cast<uint8_t>((value >> 8) & 0xFF);
    packet[at + 1] = static_cast<uint8_t>(value & 0xFF);
}

}  // namespace

std::vector<uint8_t> UoLoginPackets::EncodeServerName(std::string_view utf8Name) {
    std::vector<uint8_t> out;
    out.reserve(std::min(utf8Name.size(), UoPacketLayout::ServerListNameBytes));
    const auto* s = reinterpret_cast<const uint8_t*>(utf8Name.data());
    const auto length = static_cast<int32_t>(utf8Name.size());
    int32_t i = 0;
    while (i < length && out.size() < UoPacketLayout::ServerListNameBytes) {
        UChar32 c;
        // U8_NEXT moves i past the whole sequence, so a two-byte letter gives one "?" rather than
        // two; an ill-formed sequence sets c negative and fails the range test below.
        U8_NEXT(s, i, length, c);
        const bool printableAscii = c >= 0x20 && c < 0x7F;
        out.push_back(printableAscii ? static_cast<uint8_t>(c) : uint8_t{'?'});
    }
    return out;
}

std::array<uint8_t, 4> UoLoginPackets::ServerAddressBytes(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes();
    auto bytes = address.to_v6().to_bytes();
    return {bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::vector<uint8_t> UoLoginPackets::BuildServerList(std::span<const ServerListEntry> entries) {
    using Layout = UoPacketLayout;
    const std::size_t count = std::min(entries.size(), Layout::MaxServerListEntries);
    // Two entries give 6 + 40 * 2 = 86 bytes; the entry cap keeps the result within 16 bits.
    const std::size_t length = Layout::ServerListHeaderLength + Layout::ServerListEntryLength * count;
    // The zero fill matters: a name takes at most 31 of its 32 bytes, so at least one zero is left
    // to end it.
    std::vector<uint8_t> packet(length, 0);
    packet[0] = Layout::ServerListId;
    PutUInt16(packet, 1, length);
    packet[3] = Layout::ServerListSystemInfoFlag;
    PutUInt16(packet, 4, count);
    for (std::size_t i = 0; i < count; ++i) {
        const ServerListEntry& entry = entries[i];
        const std::size_t e = Layout::ServerListHeaderLength + Layout::ServerListEntryLength * i;
        PutUInt16(packet, e, i);
        auto name = EncodeServerName(entry.Name);
        std::copy(name.begin(), name.end(), packet.begin() + static_cast<std::ptrdiff_t>(e + 2));
        packet[e + 34] = entry.LoadPercent;
        packet[e + 35] = entry.TimeZone;
        auto address = ServerAddressBytes(entry.Address);
        std::copy(address.begin(), address.end(), packet.begin() + static_cast<std::ptrdiff_t>(e + 36));
        Console::WriteLine("ServerList -> " + entry.Name + " " + entry.Address.to_string() +
                           " TZ:" + std::to_string(entry.TimeZone) + " Load:" + std::to_string(entry.LoadPercent));
    }
    return packet;
}

std::vector<uint8_t> UoLoginPackets::BuildLoginDenied(uint8_t reason) { return {UoPacketLayout::LoginDeniedId, reason}; }

}  // namespace quorvel
