/*
 * Checks the PROXY protocol parser on byte strings alone, without a socket. Small builders
 * assemble headers of both versions, Parse answers with a header, a request for more bytes or a
 * reason for refusal, and Described turns that answer into one line of text to compare. The table
 * tests cover complete, malformed and partial input. The last two tests cut valid headers into
 * pieces, to show that a caller who reads just what is asked for never takes a byte of what
 * follows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ProxyProtocolHeader.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// Chars above 0x7F convert to the same byte value even where char is signed, so "\x80" becomes
// 0x80. A literal passed here ends at its first NUL, which is why binary headers are built from
// byte lists.
Bytes Ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The count must not exceed the size; nothing here checks it.
Bytes First(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// The 12 bytes that open a version 2 header. Its first byte, a carriage return, already tells it
// from version 1, which opens with the letter P.
const Bytes Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A version 2 header: its fixed part, then `rest` (addresses and TLVs), its
// length field counting `rest` unless a case sets another.
Bytes V2(uint8_t versionAndCommand, uint8_t familyAndTransport, const Bytes& rest,
         std::optional<uint16_t> length = std::nullopt) {
    // The cast keeps 16 bits, so a rest of more than 65535 bytes would be counted wrongly; the
    // longest used here has 216.
    const uint16_t counted = length.value_or(static_cast<uint16_t>(rest.size()));
    // The length goes high byte first: the 12 bytes of Inet give 0x00 0x0C. The ports in the
    // address blocks have the same order, 0xDC04 being 56324.
    return Joined({Signature,
                   {versionAndCommand, familyAndTransport, static_cast<uint8_t>(counted >> 8),
                    static_cast<uint8_t>(counted & 0xFF)},
                   rest});
}

// 192.0.2.7:56324 to 198.51.100.1:2593.
const Bytes Inet{192, 0, 2, 7, 198, 51, 100, 1, 0xDC, 0x04, 0x0A, 0x21};
// 2001:db8::7:56324 to 2001:db8::1:2593.
const Bytes Inet6{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                  0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                  0xDC, 0x04, 0x0A, 0x21};
// A CRC32C and a NOOP extension, as HAProxy can add them.
const Bytes Tlvs{0x03, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0x04, 0x00, 0x02, 0x00, 0x00};

// 46 bytes with the CRLF, and the IPv6 line below 47; the cases expect these as the header's
// length.
const std::string V1Tcp4 = "PROXY TCP4 192.0.2.7 198.51.100.1 56324 2593\r\n";
const std::string V1Tcp6 = "PROXY TCP6 2001:db8::7 2001:db8::1 56324 2593\r\n";

// What a result says, as the cases write it.
std::string Described(const ProxyProtocolHeader::Result& result) {
    if (const auto* more = std::get_if<ProxyProtocolHeader::NeedMore>(&result)) {
        return "need " + std::to_string(more->AtLeast);
    }
    if (const auto* invalid = std::get_if<ProxyProtocolHeader::Invalid>(&result)) {
        return "invalid: " + std::string(invalid->Why);
    }
    // Neither of the two other results is held here, so std::get finds the header; it would throw
    // if the variant gained a further alternative.
    const auto& header = std::get<ProxyProtocolHeader::Header>(result);
    auto text = [](const std::optional<boost::asio::ip::tcp::endpoint>& endpoint) {
        if (!endpoint) return std::string("own peer");
        return endpoint->address().to_string() + ":" + std::to_string(endpoint->port());
    };
    // A header without a source means that the connection's own peer counts, written "from own
    // peer in 16". An IPv6 address gets no brackets, so its port follows as one more colon group:
    // 2001:db8::7:56324.
    std::string described = "from " + text(header.Source);
    if (header.Destination) described += " to " + text(header.Destination);
    return described + " in " + std::to_string(header.Length);
}

struct ParseCase {
    std::string Name;
    Bytes Input;
    std::string Expected;
};

// Does not stop at a mismatch: the remaining cases still run, and the trace names the one that
// failed.
void ExpectParsed(const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Described(ProxyProtocolHeader::Parse(c.Input)), c.Expected);
    }
}

TEST(ProxyProtocolHeaderTest, VersionOneLines) {
    // Appended to a whole line, these must not change its length of 46. That length tells the
    // caller where the client's own bytes begin.
    const Bytes login{0x01, 0x02, 0x03, 0x04, 0x80};
    // The longest line allowed is 107 bytes with its CRLF: 14 for "PROXY UNKNOWN " with its space,
    // 91 of filler and 2 for the line end.
    ExpectParsed({
        {"tcp4", Ascii(V1Tcp4), "from 192.0.2.7:56324 to 198.51.100.1:2593 in 46"},
        {"tcp4 followed by the client's bytes", Joined({Ascii(V1Tcp4), login}),
         "from 192.0.2.7:56324 to 198.51.100.1:2593 in 46"},
        {"tcp6", Ascii(V1Tcp6), "from 2001:db8::7:56324 to 2001:db8::1:2593 in 47"},
        {"tcp6 with ipv4-mapped addresses", Ascii("PROXY TCP6 ::ffff:192.0.2.7 ::1 1 65535\r\n"),
         "from ::ffff:192.0.2.7:1 to ::1:65535 in 41"},
        {"unknown", Ascii("PROXY UNKNOWN\r\n"), "from own peer in 15"},
        {"unknown with addresses, which are ignored",
         Ascii("PROXY UNKNOWN ffff:f:f:f:f:f:f:f ffff:f:f:f:f:f:f:f 65535 65535\r\n"), "from own peer in 65"},
        {"the longest line", Ascii("PROXY UNKNOWN " + std::string(91, 'x') + "\r\n"), "from own peer in 107"},
    });
}

TEST(ProxyProtocolHeaderTest, MalformedVersionOneLinesAreInvalid) {
    // The reason shows which check refused the line. One filler byte more than the longest line
    // makes 108, and 107 bytes without a CRLF are refused at once, since no further byte could
    // complete them. Two spaces in a row or one at the end count as a field error, not as a bad
    // address. The port 000001 is refused for its six digits although its value would fit.
    ExpectParsed({
        {"a line of 108 bytes", Ascii("PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"),
         "invalid: version 1 line longer than 107 bytes"},
        {"107 bytes without a CRLF", Ascii("PROXY TCP4 " + std::string(96, '1')),
         "invalid: version 1 line longer than 107 bytes"},
        {"a bare line feed", Ascii("PROXY TCP4 192.0.2.7 198.51.100.1 56324 2593\n"),
         "invalid: version 1 line without CRLF"},
        {"a carriage return alone", Ascii("PROXY TCP4 192.0.2.7 198.51.100.1 56324 2593\rX"),
         "invalid: version 1 line without CRLF"},
        {"an octet above 255", Ascii("PROXY TCP4 192.0.2.256 198.51.100.1 56324 2593\r\n"),
         "invalid: bad version 1 address"},
        {"three octets", Ascii("PROXY TCP4 192.0.2 198.51.100.1 56324 2593\r\n"), "invalid: bad version 1 address"},
        {"a name", Ascii("PROXY TCP4 localhost 198.51.100.1 56324 2593\r\n"), "invalid: bad version 1 address"},
        {"tcp4 with an ipv6 address", Ascii("PROXY TCP4 2001:db8::7 198.51.100.1 56324 2593\r\n"),
         "invalid: bad version 1 address"},
        {"tcp6 with an ipv4 address", Ascii("PROXY TCP6 192.0.2.7 2001:db8::1 56324 2593\r\n"),
         "invalid: bad version 1 address"},
        {"an ipv6 address with a scope", Ascii("PROXY TCP6 fe80::7%eth0 2001:db8::1 56324 2593\r\n"),
         "invalid: bad version 1 address"},
        {"a port above 65535", Ascii("PROXY TCP4 192.0.2.7 198.51.100.1 65536 2593\r\n"),
         "invalid: bad version 1 port"},
        {"a signed port", Ascii("PROXY TCP4 192.0.2.7 198.51.100.1 +5632 2593\r\n"), "invalid: bad version 1 port"},
        {"a port with a letter", Ascii("PROXY TCP4 192.0.2.7 198.51.100.1 56324 259x\r\n"),
         "invalid: bad version 1 port"},
        {"a port of six digits", Ascii("PROXY TCP4 192.0.2.7 198.51.100.1 000001 2593\r\n"),
         "invalid: bad version 1 port"},
        {"no destination port", Ascii("PROXY TCP4 192.0.2.7 198.51.100.1 56324\r\n"),
         "invalid: version 1 line with missing or extra fields"},
        {"two spaces", Ascii("PROXY TCP4  192.0.2.7 198.51.100.1 56324 2593\r\n"),
         "invalid: version 1 line with missing or extra fields"},
        {"a trailing space", Ascii("PROXY TCP4 192.0.2.7 198.51.100.1 56324 2593 \r\n"),
         "invalid: version 1 line with missing or extra fields"},
        {"udp", Ascii("PROXY UDP4 192.0.2.7 198.51.100.1 56324 2593\r\n"), "invalid: unknown version 1 protocol"},
        {"lower case", Ascii("proxy TCP4 192.0.2.7 198.51.100.1 56324 2593\r\n"),
         "invalid: not a PROXY protocol header"},
    });
}

TEST(ProxyProtocolHeaderTest, VersionTwoHeaders) {
    const Bytes after = Ascii("REG|alpha");
    // The length is the 16 fixed bytes plus whatever the length field counts, extensions included:
    // 16 + 12 + 12 = 40 for IPv4 with both extensions, 16 + 36 = 52 for plain IPv6. LOCAL, an
    // unspecified family, unix sockets and datagrams report no addresses, but the bytes they carry
    // still count towards the length and so are skipped. That is why LOCAL may carry 2 bytes where
    // a proxied IPv4 stream needs at least 12.
    ExpectParsed({
        {"proxy ipv4", V2(0x21, 0x11, Inet), "from 192.0.2.7:56324 to 198.51.100.1:2593 in 28"},
        {"proxy ipv4 with extensions", V2(0x21, 0x11, Joined({Inet, Tlvs})),
         "from 192.0.2.7:56324 to 198.51.100.1:2593 in 40"},
        {"proxy ipv4 followed by the shard's bytes", Joined({V2(0x21, 0x11, Joined({Inet, Tlvs})), after}),
         "from 192.0.2.7:56324 to 198.51.100.1:2593 in 40"},
        {"proxy ipv6", V2(0x21, 0x21, Inet6), "from 2001:db8::7:56324 to 2001:db8::1:2593 in 52"},
        {"proxy ipv6 with extensions", V2(0x21, 0x21, Joined({Inet6, Tlvs})),
         "from 2001:db8::7:56324 to 2001:db8::1:2593 in 64"},
        {"local", V2(0x20, 0x00, {}), "from own peer in 16"},
        {"local with addresses, which are ignored", V2(0x20, 0x11, Inet), "from own peer in 28"},
        {"local with a length shorter than addresses would be", V2(0x20, 0x11, {1, 2}), "from own peer in 18"},
        {"proxy of an unspecified family", V2(0x21, 0x00, {}), "from own peer in 16"},
        {"proxy of a unix socket", V2(0x21, 0x31, Bytes(216, 0)), "from own peer in 232"},
        {"proxy of ipv4 datagrams", V2(0x21, 0x12, Inet), "from own peer in 28"},
    });
}

TEST(ProxyProtocolHeaderTest, MalformedVersionTwoHeadersAreInvalid) {
    Bytes badSignature = V2(0x21, 0x11, Inet);
    // Turns the Q of QUIT into lower case; the seven bytes before it still match.
    badSignature[7] = 'q';
    // The version is the high half of the first byte and the command the low half; the next byte
    // holds family and transport the same way. So 0x31 fails on the version, 0x22 on the command,
    // 0x41 on the family and 0x13 on the transport, which shares the family's message. In the last
    // two cases the length field is true to the bytes sent, but 8 is less than the 12 that IPv4
    // needs, and 12 less than the 36 of IPv6.
    ExpectParsed({
        {"a signature with one byte changed", badSignature, "invalid: not a PROXY protocol header"},
        {"version 1 in the version bits", V2(0x11, 0x11, Inet), "invalid: version 2 signature with another version"},
        {"version 3 in the version bits", V2(0x31, 0x11, Inet), "invalid: version 2 signature with another version"},
        {"command 2", V2(0x22, 0x11, Inet), "invalid: unknown version 2 command"},
        {"family 4", V2(0x21, 0x41, Inet), "invalid: unknown version 2 address family"},
        {"transport 3", V2(0x21, 0x13, Inet), "invalid: unknown version 2 address family"},
        {"ipv4 with 8 bytes of addresses", V2(0x21, 0x11, First(Inet, 8)),
         "invalid: version 2 length too short for its addresses"},
        {"ipv6 with the ipv4 addresses' length", V2(0x21, 0x21, Inet),
         "invalid: version 2 length too short for its addresses"},
    });
}

TEST(ProxyProtocolHeaderTest, WhatIsNoHeaderAtAllIsInvalidFromItsFirstByte) {
    // These inputs are shorter than a header or lack its end, yet the answer must be a refusal and
    // not a request for more: a peer that speaks another protocol may send nothing further, and
    // the reader would wait in vain. "\rX" shares its first byte with the version 2 signature and
    // fails at the second.
    ExpectParsed({
        {"a game client's seed", {0xEF, 0x01, 0x02}, "invalid: not a PROXY protocol header"},
        {"a legacy seed", {0x01, 0x02, 0x03, 0x04}, "invalid: not a PROXY protocol header"},
        {"a registration frame", Ascii("REG|alpha|Alpha|"), "invalid: not a PROXY protocol header"},
        {"an http request", Ascii("GET / HTTP/1.1\r\n"), "invalid: not a PROXY protocol header"},
        {"a carriage return and a letter", Ascii("\rX"), "invalid: not a PROXY protocol header"},
    });
}

TEST(ProxyProtocolHeaderTest, APrefixAsksForNoMoreThanTheShortestHeaderItCanStillBecome) {
    ExpectParsed({
        {"nothing yet", {}, "need 15"},
        {"the start of either version", {0x0D, 0x0A}, "need 13"},
        {"a version 2 signature", Signature, "need 4"},
        {"a version 2 fixed part with 12 bytes to come", First(V2(0x21, 0x11, Inet), 16), "need 12"},
        {"PROXY", Ascii("PROXY"), "need 10"},
        {"a tcp4 line with one address", Ascii("PROXY TCP4 192.0.2.7 "), "need 13"},
        {"a tcp6 line up to the ports", Ascii("PROXY TCP6 2001:db8::7 2001:db8::1 "), "need 5"},
        {"a complete last port", Ascii("PROXY TCP4 192.0.2.7 198.51.100.1 56324 2593"), "need 2"},
        {"a carriage return at the end", Ascii("PROXY TCP4 192.0.2.7 198.51.100.1 56324 2593\r"), "need 1"},
        {"unknown with more to come", Ascii("PROXY UNKNOWN 1.2"), "need 2"},
    });
}

// Read the way a connection reads it: exactly the bytes asked for, each
// request a read of its own, until the result is no longer a request.
TEST(ProxyProtocolHeaderTest, AHeaderReadInTheAskedPiecesIsWholeWithoutAByteOfWhatFollows) {
    // The literal is split because a hex escape takes in all hex digits after it, and the a and
    // both c's of "account" are such digits.
    const Bytes after = Ascii("\x80" "account");
    const std::vector<std::pair<std::string, Bytes>> headers{
        {"v1 tcp4", Ascii(V1Tcp4)},
        {"v1 tcp6", Ascii(V1Tcp6)},
        {"v1 tcp4 with the longest addresses", Ascii("PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n")},
        {"v1 unknown", Ascii("PROXY UNKNOWN\r\n")},
        {"v1 unknown with addresses", Ascii("PROXY UNKNOWN 192.0.2.7 198.51.100.1 1 2\r\n")},
        {"v2 ipv4 with extensions", V2(0x21, 0x11, Joined({Inet, Tlvs}))},
        {"v2 ipv6", V2(0x21, 0x21, Inet6)},
        {"v2 local", V2(0x20, 0x00, {})},
    };
    for (const auto& [name, header] : headers) {
        SCOPED_TRACE(name);
        const Bytes stream = Joined({header, after});
        std::size_t read = 0;
        // Parsing nothing yields the first request, so the loop needs no starting size of its own.
        // For the LOCAL header it asks for 15 bytes, then 1, and has the whole 16.
        ProxyProtocolHeader::Result result = ProxyProtocolHeader::Parse({});
        int reads = 0;
        while (const auto* more = std::get_if<ProxyProtocolHeader::NeedMore>(&result)) {
            // A request for 0 bytes would leave the input as it was, and the loop would never end.
            ASSERT_GE(more->AtLeast, 1u);
            read += more->AtLeast;
            // Stops the test at the first byte read too many. It also keeps first() below within
            // the stream, as a larger count would be undefined behavior.
            ASSERT_LE(read, header.size()) << "read past the header after " << reads << " reads";
            result = ProxyProtocolHeader::Parse(std::span(stream).first(read));
            ++reads;
        }
        const auto* whole = std::get_if<ProxyProtocolHeader::Header>(&result);
        // The loop also ends on a refusal; the message then shows its reason.
        ASSERT_NE(whole, nullptr) << Described(result);
        EXPECT_EQ(whole->Length, header.size());
        EXPECT_EQ(read, header.size());
        // The result reached in pieces must match that of parsing the header in one go, addresses
        // included.
        EXPECT_EQ(Described(result), Described(ProxyProtocolHeader::Parse(header)));
    }
}

TEST(ProxyProtocolHeaderTest, EveryPrefixOfAValidHeaderAsksForMoreWithinIt) {
    for (const Bytes& header : {Ascii(V1Tcp4), Ascii(V1Tcp6), V2(0x21, 0x21, Joined({Inet6, Tlvs}))}) {
        // Stops one byte short of the whole header. At that last cut the request must be exactly
        // 1: less would stall a reader, more would run past the end.
        for (std::size_t cut = 0; cut < header.size(); ++cut) {
            const Bytes prefix = First(header, cut);
            SCOPED_TRACE(std::string(prefix.begin(), prefix.end()));
            // Kept in a variable because the pointer taken from it below points into it.
            const auto result = ProxyProtocolHeader::Parse(prefix);
            const auto* more = std::get_if<ProxyProtocolHeader::NeedMore>(&result);
            ASSERT_NE(more, nullptr) << Described(result);
            EXPECT_LE(cut + more->AtLeast, header.size());
        }
    }
}

}  // namespace
}  // namespace quorvel
