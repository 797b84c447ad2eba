#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Which Host a listener answers, so that a page whose name was rebound to
// this machine cannot read it from a browser: the address the connection
// reached, localhost, and the names the operator lists. The port is ignored.
class HostCheck {
public:
    // `names` as DeploymentSettings took them (IsListable each).
    explicit HostCheck(const std::vector<std::string>& names);

    // Whether a request with these fields is for this listener, reached at
    // `local`. One without Host comes from no browser (an HTTP/1.0 scraper)
    // and is answered; one with several is not.
    bool Admits(const boost::beast::http::fields& fields, const boost::asio::ip::address& local) const;
    // The same for one Host value.
    bool Allows(std::string_view host, const boost::asio::ip::address& local) const;

    // Whether an operator's entry is a host name or an IP address (IPv6 with or
    // without brackets), without a port.
    static bool IsListable(std::string_view entry);

    static constexpr std::string_view RefusalText = "Misdirected request: this listener does not answer for that host.\n";

private:
    std::vector<std::string> names_;  // lower case, no trailing dot
    std::vector<boost::asio::ip::address> addresses_;
};

}  // namespace quorvel
