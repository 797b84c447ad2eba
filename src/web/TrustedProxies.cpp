/*
 * Works out which address a request comes from when reverse proxies stand in front of the host.
 * ClientAddress starts at the TCP peer and, while the current hop is a trusted proxy, steps to the
 * next entry from the right end of the list that ForwardedEntries gathers. Peer and entries alike
 * pass through IpNetwork::Unmapped, so Trusts compares addresses of one form.
 */
#include "web/TrustedProxies.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "core/Text.h"

namespace quorvel {

namespace asio = boost::asio;

namespace {

// "203.0.113.7", "2001:db8::1", and the forms with a port some proxies
// write: "203.0.113.7:41234", "[2001:db8::1]:41234".
std::optional<asio::ip::address> ParseForwardedEntry(std::string_view entry) {
    entry = Text::Trim(entry);
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = entry.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::nullopt;
        // In "[2001:db8::1]:41234" the closing bracket is at index 12, so the 11 characters
        // between the brackets remain.
        entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        // Exactly one colon means an IPv4 address with a port; a bare IPv6 address has at least
        // two and stays whole.
        entry = entry.substr(0, entry.find(':'));
    }
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(std::string(entry), error);
    if (error) return std::nullopt;
    return IpNetwork::Unmapped(address);
}

// Every entry of every X-Forwarded-For field, in the order they were added.
std::vector<std::string_view> ForwardedEntries(const TrustedProxies::Request& request) {
    // The views point into the request's fields, so they must not outlive it.
    std::vector<std::string_view> entries;
    auto [begin, end] = request.equal_range("X-Forwarded-For");
    for (auto field = begin; field != end; ++field) {
        std::string_view value = field->value();
        while (true) {
            const std::size_t comma = value.find(',');
            entries.push_back(value.substr(0, comma));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return entries;
}

}  // namespace

bool TrustedProxies::Trusts(const asio::ip::address& address) const {
    return std::any_of(proxies_.begin(), proxies_.end(), [&](const IpNetwork& proxy) { return proxy.Contains(address); });
}

asio::ip::address TrustedProxies::ClientAddress(const asio::ip::address& peer, const Request& request) const {
    asio::ip::address client = IpNetwork::Unmapped(peer);
    if (!Trusts(client)) return client;
    const std::vector<std::string_view> entries = ForwardedEntries(request);
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const std::optional<asio::ip::address> hop = ParseForwardedEntry(*entry);
        if (!hop) break;
        client = *hop;
        if (!Trusts(client)) break;
    }
    return client;
}

}  // namespace quorvel
