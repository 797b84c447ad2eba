#include "gateway/RelayAddressRule.h"

namespace quorvel {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address_v4> AsV4(const ip::address& address) {
    if (address.is_v4()) return address.to_v4();
    if (address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return std::nullopt;
}

bool InBlock(const ip::address_v4& address, uint32_t network, int prefixLength) {
    // Shifting a 32-bit value by 32 is undefined, so length 0 has its own case; length 12 gives
    // 0xFFF00000.
    const uint32_t mask = prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - prefixLength);
    return (address.to_uint() & mask) == network;
}

RelayAddressRule::Reach ReachOfV4(const ip::address_v4& a) {
    using Reach = RelayAddressRule::Reach;
    if (a.is_loopback() || a.is_unspecified() || InBlock(a, 0xA9FE0000, 16)) return Reach::Local;
    if (InBlock(a, 0x0A000000, 8) || InBlock(a, 0xAC100000, 12) || InBlock(a, 0xC0A80000, 16)) return Reach::Private;
    return Reach::Public;
}

}  // namespace

RelayAddressRule::Reach RelayAddressRule::ReachOf(const ip::address& address) {
    if (auto v4 = AsV4(address)) return ReachOfV4(*v4);
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_loopback() || v6.is_unspecified() || v6.is_link_local()) return Reach::Local;
    // Unique local addresses, fc00::/7.
    if ((v6.to_bytes()[0] & 0xFE) == 0xFC || v6.is_site_local()) return Reach::Private;
    return Reach::Public;
}

std::optional<ip::address_v4> RelayAddressRule::Rewrite(const ip::address_v4& relayed, const ip::address& client,
                                                        const ip::address& publicIp) {
    const Reach relayedReach = ReachOfV4(relayed);
    if (relayedReach >= ReachOf(client)) return std::nullopt;
    const auto replacement = AsV4(publicIp);
    // An equal rank is refused too, as swapping one private address for another gains nothing.
    if (!replacement || ReachOfV4(*replacement) <= relayedReach) return std::nullopt;
    return replacement;
}

}  // namespace quorvel
