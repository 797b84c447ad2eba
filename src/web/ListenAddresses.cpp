/*
 * Turns a semicolon-separated list of URLs into endpoints to bind. Parse picks the list or a
 * default and hands each non-blank item to ParseOne, which peels off scheme, trailing slash, host
 * and port in that order and then maps the host to one or two endpoints. The first unusable item
 * throws, and the addresses parsed before it are lost with it.
 */
#include "web/ListenAddresses.h"

#include <stdexcept>

#include "core/Text.h"

namespace quorvel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

[[noreturn]] void Refuse(std::string_view url, std::string_view why) {
    throw std::invalid_argument("Cannot listen on '" + std::string(url) + "': " + std::string(why));
}

}  // namespace

ListenAddress ListenAddresses::ParseOne(std::string_view url) {
    ListenAddress address;
    address.Url = std::string(url);
    std::string_view rest = url;
    auto schemeEnd = rest.find("://");
    if (schemeEnd == std::string_view::npos) Refuse(url, "not an absolute URL");
    std::string_view scheme = rest.substr(0, schemeEnd);
    if (Text::EqualsIgnoreCase(scheme, "https")) {
        address.Https = true;
    } else if (!Text::EqualsIgnoreCase(scheme, "http")) {
        Refuse(url, "only http and https are served");
    }
    rest.remove_prefix(schemeEnd + 3);
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.find('/') != std::string_view::npos) Refuse(url, "a path cannot be served");

    std::string_view host;
    std::string_view port;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8443" gives host
    // "::1", leaves ":8443" in `rest`, and so port "8443".
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) Refuse(url, "unclosed IPv6 address");
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) Refuse(url, "unexpected text after the address");
            port = rest.substr(1);
        }
    } else {
        auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
    if (host.empty()) Refuse(url, "no host");
    uint16_t portNumber = address.Https ? 443 : 80;
    // An empty `port` alone could mean no colon at all, which takes the scheme's default; the
    // second test sends a bare closing colon, as in "localhost:", through the number check
    // instead.
    if (!port.empty() || rest.ends_with(':')) {
        // The digit check comes first so that a sign or blank, as in "+80", is refused whatever
        // the number parser accepts.
        auto parsed = port.find_first_not_of("0123456789") == std::string_view::npos ? Text::TryParseUInt16(port)
                                                                                      : std::nullopt;
        if (!parsed) Refuse(url, "the port is not a number from 0 to 65535");
        portNumber = *parsed;
    }

    boost::system::error_code error;
    // The overload with an error code is used because a host that is no IP literal is an ordinary
    // case here, not an exception.
    auto ip = asio::ip::make_address(std::string(host), error);
    if (!error) {
        address.Endpoints.emplace_back(ip, portNumber);
    } else if (Text::EqualsIgnoreCase(host, "localhost")) {
        address.Endpoints.emplace_back(asio::ip::address_v4::loopback(), portNumber);
        address.Endpoints.emplace_back(asio::ip::address_v6::loopback(), portNumber);
        // On a machine without IPv6 the second endpoint cannot be bound; the flag lets the first
        // suffice.
        address.AtLeastOne = true;
    } else {
        // "*", "+" or a host name: every interface, as other servers read it.
        address.Endpoints.emplace_back(asio::ip::address_v4::any(), portNumber);
        address.Endpoints.emplace_back(asio::ip::address_v6::any(), portNumber);
        address.AtLeastOne = true;
    }
    return address;
}

std::vector<ListenAddress> ListenAddresses::Parse(const std::optional<std::string>& variable, bool& fellBack) {
    fellBack = false;
    std::vector<ListenAddress> addresses;
    // A missing variable takes Default, but one that is set and empty, or holds just blanks and
    // semicolons, yields no items and ends in EmptyFallback.
    std::string_view value = variable ? std::string_view(*variable) : Default;
    while (!value.empty()) {
        auto semicolon = value.find(';');
        std::string_view item = Text::Trim(value.substr(0, semicolon));
        if (!item.empty()) addresses.push_back(ParseOne(item));
        if (semicolon == std::string_view::npos) break;
        value.remove_prefix(semicolon + 1);
    }
    if (addresses.empty()) {
        fellBack = true;
        addresses.push_back(ParseOne(EmptyFallback));
    }
    return addresses;
}

}  // namespace quorvel
