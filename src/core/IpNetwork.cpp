/*
 * Parses, builds and matches address blocks, each held as a first address and a prefix length.
 * Parse and Enclosing both turn mapped IPv6 into IPv4 and clear the bits after the prefix before
 * they construct a block. Contains can therefore treat a candidate the same way and simply compare
 * it with the first address.
 */
#include "core/IpNetwork.h"

#include <algorithm>

#include "core/Text.h"

namespace quorvel {

namespace asio = boost::asio;

namespace {

// The bytes of `bytes` after its first `prefix` bits, set to zero.
template <typename Bytes>
Bytes Masked(Bytes bytes, unsigned prefix) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // With prefix 20, bytes 0 and 1 keep 8 bits, byte 2 keeps 4 and the rest keep none. For 4
        // kept bits the shift below gives 0x0FF0, whose low byte 0xF0 is the mask.
        const unsigned kept = prefix >= 8 * (i + 1) ? 8 : (prefix > 8 * i ? prefix - 8 * i : 0);
        bytes[i] &= static_cast<unsigned char>(0xFF00u >> kept);
    }
    return bytes;
}

asio::ip::address Masked(const asio::ip::address& address, unsigned prefix) {
    if (address.is_v4()) return asio::ip::address_v4(Masked(address.to_v4().to_bytes(), prefix));
    // Rebuilding the address from its bytes drops any IPv6 scope id, so it plays no part in
    // matching.
    return asio::ip::address_v6(Masked(address.to_v6().to_bytes(), prefix));
}

}  // namespace

asio::ip::address IpNetwork::Unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

std::optional<IpNetwork> IpNetwork::Parse(std::string_view text) {
    text = Text::Trim(text);
    const std::size_t slash = text.find('/');
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(std::string(text.substr(0, slash)), error);
    if (error) return std::nullopt;
    const unsigned width = address.is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const auto parsed = Text::TryParseInteger(digits, 0, width);
        if (!parsed) return std::nullopt;
        prefix = static_cast<unsigned>(*parsed);
    }
    const asio::ip::address plain = Unmapped(address);
    if (plain.is_v4() && address.is_v6()) {
        // A mapped block: the IPv4 block it covers, when it lies wholly inside the mapped range.
        if (prefix < 96) return std::nullopt;
        prefix -= 96;
    }
    return IpNetwork(Masked(plain, prefix), prefix);
}

IpNetwork IpNetwork::Enclosing(const asio::ip::address& address, unsigned prefix) {
    const asio::ip::address plain = Unmapped(address);
    // The prefix counts bits of the unmapped address, so 64 on a mapped IPv4 address is cut to 32.
    prefix = std::min(prefix, plain.is_v4() ? 32u : 128u);
    return IpNetwork(Masked(plain, prefix), prefix);
}

bool IpNetwork::Contains(const asio::ip::address& address) const {
    const asio::ip::address plain = Unmapped(address);
    if (plain.is_v4() != first_.is_v4()) return false;
    return Masked(plain, prefix_) == first_;
}

std::string IpNetwork::ToString() const {
    const unsigned width = first_.is_v4() ? 32 : 128;
    std::string text = first_.to_string();
    if (prefix_ != width) text += "/" + std::to_string(prefix_);
    return text;
}

}  // namespace quorvel
