/*
 * Packs a client address into two big-endian 64-bit halves and turns them back into text, with
 * IPv4 carried in its mapped form so that both families share one layout.
 */
#include "core/ClientKey.h"

#include "core/ClientAddressCounts.h"

namespace quorvel {

namespace asio = boost::asio;

namespace {

uint64_t BigEndian(const asio::ip::address_v6::bytes_type& bytes, std::size_t from) {
    uint64_t value = 0;
    for (std::size_t i = from; i < from + 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

ClientKey ClientKey::Of(const asio::ip::address& address) {
    const asio::ip::address client = ClientAddressCounts::ClientOf(address);
    const asio::ip::address_v6 v6 =
        client.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, client.to_v4()) : client.to_v6();
    const auto bytes = v6.to_bytes();
    return {BigEndian(bytes, 0), BigEndian(bytes, 8)};
}

std::string ClientKey::ToString() const {
    asio::ip::address_v6::bytes_type bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(High >> (56 - 8 * i));
        bytes[8 + i] = static_cast<uint8_t>(Low >> (56 - 8 * i));
    }
    const asio::ip::address_v6 v6(bytes);
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    return v6.to_string();
}

}  // namespace quorvel
