#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace quorvel {

// The header a TCP load balancer puts before a connection's own bytes to name
// the client it came from: the PROXY protocol, version 1 (a text line) or 2
// (binary).
class ProxyProtocolHeader {
public:
    // A prefix of a header that may still become valid. Reading exactly
    // `AtLeast` more bytes never reads past the header's end, so the bytes
    // after it stay in the socket for the connection's own protocol.
    struct NeedMore {
        std::size_t AtLeast = 1;
    };
    struct Invalid {
        std::string_view Why;
    };
    struct Header {
        // None when the balancer speaks for itself (version 2 LOCAL, version 1
        // UNKNOWN) or forwards something other than TCP over IPv4 or IPv6:
        // the connection's own peer is then the client.
        std::optional<boost::asio::ip::tcp::endpoint> Source;
        std::optional<boost::asio::ip::tcp::endpoint> Destination;
        // The bytes the header took, address extensions (TLVs) included.
        std::size_t Length = 0;
    };
    using Result = std::variant<NeedMore, Invalid, Header>;

    // Reads the header at the start of `bytes`; bytes after its end are not looked at.
    static Result Parse(std::span<const uint8_t> bytes);

    // "PROXY UNKNOWN\r\n": no header of either version is shorter.
    static constexpr std::size_t ShortestLength = 15;
    // A version 1 line, its CRLF included, is never longer.
    static constexpr std::size_t LongestLineLength = 107;
};

}  // namespace quorvel
