#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One address the web host listens on, from an absolute URL such as
// http://0.0.0.0:8080 or https://[::1]:8443.
struct ListenAddress {
    std::string Url;  // as configured
    bool Https = false;
    // Where to bind: one endpoint, or two for "localhost" (IPv4 and IPv6
    // loopback) and for "*", "+" or a host name (all interfaces).
    std::vector<boost::asio::ip::tcp::endpoint> Endpoints;
    // Listening succeeds when any one endpoint can be bound.
    bool AtLeastOne = false;
};

struct ListenAddresses {
    static constexpr std::string_view Default = "http://0.0.0.0:8080";
    static constexpr std::string_view EmptyFallback = "http://localhost:5000";

    // The addresses from the variable's value (none: the variable does not
    // exist). An empty list falls back to EmptyFallback and sets `fellBack`.
    // Throws std::invalid_argument naming the address that cannot be used.
    static std::vector<ListenAddress> Parse(const std::optional<std::string>& variable, bool& fellBack);

    static ListenAddress ParseOne(std::string_view url);
};

}  // namespace quorvel
