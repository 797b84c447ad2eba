/*
 * Judges the IP address a heartbeat names, and validates, normalizes and words the address an
 * operator can pin. Check gives a pin the final say: it compares the two addresses and returns
 * before the public test. Without a pin, and only when asked, IsPublic reduces the address to the
 * IPv4 one it carries, then tries it against a fixed block list and this machine's own addresses.
 * CheckPinned and Normalized are used in that order, because only the first turns bad text into a
 * message.
 */
#include "federation/HeartbeatAddressRule.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/HostAddresses.h"
#include "core/IpNetwork.h"
#include "core/Text.h"

namespace quorvel {

namespace ip = boost::asio::ip;

namespace {

const std::vector<IpNetwork>& NonPublicBlocks() {
    // Built on the first call and shared afterwards. Each literal must parse, since the result is
    // dereferenced unchecked.
    static const std::vector<IpNetwork> blocks = [] {
        std::vector<IpNetwork> parsed;
        for (std::string_view text : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                                      "172.16.0.0/12", "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15",
                                      "224.0.0.0/3", "::/96", "fc00::/7", "fe80::/10", "fec0::/10", "ff00::/8"}) {
            parsed.push_back(*IpNetwork::Parse(text));
        }
        return parsed;
    }();
    return blocks;
}

// The IPv4 address a 6to4 or NAT64 address carries; none for another.
std::optional<ip::address_v4> CarriedV4(const ip::address_v6& address) {
    const ip::address_v6::bytes_type bytes = address.to_bytes();
    // Bytes 2 to 5 follow the 2002::/16 prefix: 2002:c0a8:0101:: carries 192.168.1.1.
    if (bytes[0] == 0x20 && bytes[1] == 0x02) return ip::address_v4({bytes[2], bytes[3], bytes[4], bytes[5]});
    static const IpNetwork nat64 = *IpNetwork::Parse("64:ff9b::/96");
    if (nat64.Contains(address)) return ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
    return std::nullopt;
}

bool SameAddress(const ip::address& a, const ip::address& b) {
    return IpNetwork::Unmapped(a) == IpNetwork::Unmapped(b);
}

}  // namespace

bool HeartbeatAddressRule::IsPublic(const ip::address& address) {
    ip::address plain = IpNetwork::Unmapped(address);
    if (plain.is_v6()) {
        if (auto carried = CarriedV4(plain.to_v6())) plain = *carried;
    }
    const auto& blocks = NonPublicBlocks();
    if (std::any_of(blocks.begin(), blocks.end(), [&](const IpNetwork& block) { return block.Contains(plain); })) {
        return false;
    }
    return !HostAddresses::IsOwn(plain);
}

std::optional<std::string> HeartbeatAddressRule::Check(std::string_view shardId, const ip::address& address,
                                                       const ShardCredential* credential, bool publicOnly) {
    const std::string pinned = credential ? credential->HeartbeatAddress.value_or(std::string()) : std::string();
    if (!Text::IsNullOrWhiteSpace(pinned)) {
        boost::system::error_code error;
        const ip::address expected = ip::make_address(Text::Trim(pinned), error);
        // A stored pin that does not parse matches nothing, so the shard is refused rather than
        // treated as unpinned.
        if (!error && SameAddress(expected, address)) return std::nullopt;
        return "Unauthorized: Address '" + IpNetwork::Unmapped(address).to_string() +
               "' is not the heartbeat address pinned for '" + std::string(shardId) + "'.";
    }
    if (!publicOnly || IsPublic(address)) return std::nullopt;
    return "Unauthorized: Address '" + IpNetwork::Unmapped(address).to_string() +
           "' is not public: loopback, link-local, private and the appliance's own addresses are refused.";
}

std::optional<std::string> HeartbeatAddressRule::CheckPinned(std::string_view text) {
    if (Text::IsNullOrWhiteSpace(text)) return std::nullopt;
    boost::system::error_code error;
    ip::make_address(Text::Trim(text), error);
    if (!error) return std::nullopt;
    return "HeartbeatAddress must be an IPv4 or IPv6 address, or empty to take any.";
}

std::string HeartbeatAddressRule::Normalized(std::string_view text) {
    if (Text::IsNullOrWhiteSpace(text)) return "";
    // This overload throws on text that is not an address, hence the need for CheckPinned first.
    return IpNetwork::Unmapped(ip::make_address(Text::Trim(text))).to_string();
}

std::string HeartbeatAddressRule::PinDescription(std::string_view pinned) {
    if (pinned.empty()) return "heartbeats from any address";
    return "heartbeats only with the address " + std::string(pinned);
}

}  // namespace quorvel
