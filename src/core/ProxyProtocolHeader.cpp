/*
 * Parses a header from however many bytes have arrived, keeping no state: each call starts again
 * at the first byte. Parse tells the versions apart by their opening bytes. ParseV2 learns the
 * whole length from the fixed part; ParseV1 looks for the line's end, then has ParseV1Line check
 * the fields, or has ShortestCompletion work out how much more may be read. The caller appends the
 * bytes a NeedMore asks for and parses again, until it gets Invalid or Header.
 */
#include "core/ProxyProtocolHeader.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace quorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Result = ProxyProtocolHeader::Result;

namespace {

constexpr std::array<uint8_t, 12> V2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view V1Start = "PROXY ";
constexpr std::size_t V2FixedLength = 16;
constexpr uint8_t V2Local = 0x0, V2Proxy = 0x1;
constexpr uint8_t V2Inet = 0x1, V2Inet6 = 0x2, V2Unix = 0x3;
constexpr uint8_t V2Stream = 0x1, V2Datagram = 0x2;
// Two addresses and two 2-byte ports: 4 + 4 + 2 + 2 and 16 + 16 + 2 + 2.
constexpr std::size_t V2InetAddresses = 12, V2Inet6Addresses = 36;

constexpr ProxyProtocolHeader::Invalid NotAHeader{"not a PROXY protocol header"};

// Compares only the bytes present, so a shorter prefix matches and so does an empty span. Callers
// check the size before they rely on the whole start.
template <std::size_t N>
bool StartsAs(std::span<const uint8_t> bytes, const std::array<uint8_t, N>& start) {
    const std::size_t compared = std::min(bytes.size(), N);
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(compared), start.begin());
}

bool StartsAs(std::span<const uint8_t> bytes, std::string_view start) {
    const std::size_t compared = std::min(bytes.size(), start.size());
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(compared), start.begin(),
                      [](uint8_t byte, char c) { return byte == static_cast<uint8_t>(c); });
}

// A header whose connection's own peer is the client.
ProxyProtocolHeader::Header WithoutAddresses(std::size_t length) { return {std::nullopt, std::nullopt, length}; }

// Needs at least two bytes. 0x01 0xBB gives 443.
uint16_t BigEndian16(std::span<const uint8_t> bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

Result ParseV2(std::span<const uint8_t> bytes) {
    if (bytes.size() < V2FixedLength) return ProxyProtocolHeader::NeedMore{V2FixedLength - bytes.size()};
    const uint8_t version = bytes[12] >> 4, command = bytes[12] & 0x0F;
    if (version != 2) return ProxyProtocolHeader::Invalid{"version 2 signature with another version"};
    if (command != V2Local && command != V2Proxy) return ProxyProtocolHeader::Invalid{"unknown version 2 command"};
    const uint8_t family = bytes[13] >> 4, transport = bytes[13] & 0x0F;
    if (family > V2Unix || transport > V2Datagram) {
        return ProxyProtocolHeader::Invalid{"unknown version 2 address family"};
    }
    // Bytes 14 and 15 count what follows the fixed part, so `length` is at least 16 and the
    // subtraction below cannot wrap.
    const std::size_t length = V2FixedLength + BigEndian16(bytes.subspan(14));
    // Only a proxied TCP stream over IPv4 or IPv6 names a client. Other accepted combinations
    // still have their block counted in the length, so it is read and skipped whole.
    const bool names = command == V2Proxy && transport == V2Stream && (family == V2Inet || family == V2Inet6);
    const std::size_t addresses = !names ? 0 : family == V2Inet ? V2InetAddresses : V2Inet6Addresses;
    // Keeps the subspan of addresses below within the header. For IPv4 a stated length of 8 is
    // refused, while 20 leaves 8 bytes of extensions, which are read but not interpreted.
    if (length - V2FixedLength < addresses) {
        return ProxyProtocolHeader::Invalid{"version 2 length too short for its addresses"};
    }
    if (bytes.size() < length) return ProxyProtocolHeader::NeedMore{length - bytes.size()};

    ProxyProtocolHeader::Header header = WithoutAddresses(length);
    if (!names) return header;
    // The order is source address, destination address, source port, destination port: offsets 0,
    // 4, 8 and 10 for IPv4, and 0, 16, 32 and 34 for IPv6.
    const std::span<const uint8_t> block = bytes.subspan(V2FixedLength, addresses);
    if (family == V2Inet) {
        asio::ip::address_v4::bytes_type source{}, destination{};
        std::copy_n(block.begin(), 4, source.begin());
        std::copy_n(block.begin() + 4, 4, destination.begin());
        header.Source = tcp::endpoint(asio::ip::address_v4(source), BigEndian16(block.subspan(8)));
        header.Destination = tcp::endpoint(asio::ip::address_v4(destination), BigEndian16(block.subspan(10)));
    } else {
        asio::ip::address_v6::bytes_type source{}, destination{};
        std::copy_n(block.begin(), 16, source.begin());
        std::copy_n(block.begin() + 16, 16, destination.begin());
        header.Source = tcp::endpoint(asio::ip::address_v6(source), BigEndian16(block.subspan(32)));
        header.Destination = tcp::endpoint(asio::ip::address_v6(destination), BigEndian16(block.subspan(34)));
    }
    return header;
}

// Gives at least one field, which may be empty: "TCP4 " splits into "TCP4" and "". Two spaces in a
// row thus make an empty field, not one separator. The fields are views into `text`.
std::vector<std::string_view> Fields(std::string_view text) {
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t space = text.find(' ');
        fields.push_back(text.substr(0, space));
        if (space == std::string_view::npos) return fields;
        text.remove_prefix(space + 1);
    }
}

std::optional<asio::ip::address> AddressOf(std::string_view text, bool v6) {
    // A scope ("%eth0") or any other decoration is no address a balancer forwards from.
    if (text.find_first_not_of(v6 ? "0123456789abcdefABCDEF:." : "0123456789.") != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(std::string(text), error);
    if (error || address.is_v6() != v6) return std::nullopt;
    return address;
}

std::optional<uint16_t> PortOf(std::string_view text) {
    // The limit of five digits also keeps the sum below from overflowing: it reaches 99999 at
    // most, and the range test then refuses 65536 and above.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char digit : text) value = value * 10 + static_cast<unsigned>(digit - '0');
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// The fields after "PROXY TCP4 " or "PROXY TCP6 ": source, destination, source port, destination port.
constexpr std::size_t V1TcpFields = 4;

// `line` without its CRLF; the header is `length` bytes with it.
Result ParseV1Line(std::string_view line, std::size_t length) {
    // The caller has matched "PROXY ", which holds no CR or LF, so the line is long enough for
    // this substr.
    const std::vector<std::string_view> fields = Fields(line.substr(V1Start.size()));
    // Tested before the field count, because whatever follows UNKNOWN on the line is ignored.
    if (fields[0] == "UNKNOWN") return WithoutAddresses(length);
    if (fields[0] != "TCP4" && fields[0] != "TCP6") return ProxyProtocolHeader::Invalid{"unknown version 1 protocol"};
    if (fields.size() != 1 + V1TcpFields) return ProxyProtocolHeader::Invalid{"version 1 line with missing or extra fields"};
    const bool v6 = fields[0] == "TCP6";
    const auto source = AddressOf(fields[1], v6), destination = AddressOf(fields[2], v6);
    if (!source || !destination) return ProxyProtocolHeader::Invalid{"bad version 1 address"};
    const auto sourcePort = PortOf(fields[3]), destinationPort = PortOf(fields[4]);
    if (!sourcePort || !destinationPort) return ProxyProtocolHeader::Invalid{"bad version 1 port"};
    return ProxyProtocolHeader::Header{.Source = tcp::endpoint(*source, *sourcePort),
                                       .Destination = tcp::endpoint(*destination, *destinationPort),
                                       .Length = length};
}

// The fewest bytes that can still make `prefix` (no CR in it yet) a valid
// line, so that reading them never takes a byte past the header's end.
Result ShortestCompletion(std::string_view prefix) {
    const std::vector<std::string_view> fields = Fields(prefix.substr(V1Start.size()));
    constexpr std::size_t Crlf = 2;
    if (fields.size() == 1) {
        // A protocol still being written; only "UNKNOWN" may be followed by the CRLF at once.
        const std::string_view protocol = fields[0];
        if (std::string_view("UNKNOWN").starts_with(protocol)) return ProxyProtocolHeader::NeedMore{7 - protocol.size() + Crlf};
        if (std::string_view("TCP4").starts_with(protocol) || std::string_view("TCP6").starts_with(protocol)) {
            return ProxyProtocolHeader::NeedMore{4 - protocol.size() + 1};
        }
        return ProxyProtocolHeader::Invalid{"unknown version 1 protocol"};
    }
    // Any text may stand before the CRLF, so only those two bytes are certain to come.
    if (fields[0] == "UNKNOWN") return ProxyProtocolHeader::NeedMore{Crlf};
    if (fields[0] != "TCP4" && fields[0] != "TCP6") return ProxyProtocolHeader::Invalid{"unknown version 1 protocol"};
    // The fields after the protocol word, the last of them perhaps unfinished.
    const std::size_t given = fields.size() - 1;
    if (given > V1TcpFields) return ProxyProtocolHeader::Invalid{"version 1 line with missing or extra fields"};
    // "1.1.1.1" and "::" are the shortest addresses, one digit the shortest port.
    const std::array<std::size_t, V1TcpFields> shortest =
        fields[0] == "TCP4" ? std::array<std::size_t, V1TcpFields>{7, 7, 1, 1} : std::array<std::size_t, V1TcpFields>{2, 2, 1, 1};
    // For "PROXY TCP4 1.2." the partial address has 4 of at least 7 characters, so 3 are missing.
    // The later fields add 8, 2 and 2 with their spaces, and the CRLF 2: 17 in all. A field
    // already at its shortest length counts as complete, since a longer guess could read past the
    // header.
    const std::size_t partial = fields.back().size();
    std::size_t needed = partial < shortest[given - 1] ? shortest[given - 1] - partial : 0;
    for (std::size_t later = given; later < V1TcpFields; ++later) needed += 1 + shortest[later];
    return ProxyProtocolHeader::NeedMore{needed + Crlf};
}

Result ParseV1(std::span<const uint8_t> bytes) {
    // The view stops at the longest valid line, so a line that never ends is refused instead of
    // being read on.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                                std::min(bytes.size(), ProxyProtocolHeader::LongestLineLength));
    // Looks for either character, so that an LF without a CR before it is found and refused.
    const std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
        if (text.size() == ProxyProtocolHeader::LongestLineLength) {
            return ProxyProtocolHeader::Invalid{"version 1 line longer than 107 bytes"};
        }
        return ShortestCompletion(text);
    }
    if (text[end] != '\r') return ProxyProtocolHeader::Invalid{"version 1 line without CRLF"};
    // A CR at index 106 would put its LF at byte 108. Without this test the next one would ask for
    // one more byte each time, as the view never grows past 107.
    if (end + 2 > ProxyProtocolHeader::LongestLineLength) {
        return ProxyProtocolHeader::Invalid{"version 1 line longer than 107 bytes"};
    }
    if (end + 1 == text.size()) return ProxyProtocolHeader::NeedMore{1};
    if (text[end + 1] != '\n') return ProxyProtocolHeader::Invalid{"version 1 line without CRLF"};
    return ParseV1Line(text.substr(0, end), end + 2);
}

}  // namespace

Result ProxyProtocolHeader::Parse(std::span<const uint8_t> bytes) {
    // No bytes at all match this start too, so an empty input asks for 15 bytes. That is within a
    // header of either version, and enough to tell which one it is.
    if (StartsAs(bytes, V2Signature)) {
        if (bytes.size() < V2Signature.size()) return NeedMore{ShortestLength - bytes.size()};
        return ParseV2(bytes);
    }
    if (StartsAs(bytes, V1Start)) {
        // ParseV1 therefore gets at least 15 bytes, with the whole of "PROXY " matched.
        if (bytes.size() < ShortestLength) return NeedMore{ShortestLength - bytes.size()};
        return ParseV1(bytes);
    }
    return NotAHeader;
}

}  // namespace quorvel
