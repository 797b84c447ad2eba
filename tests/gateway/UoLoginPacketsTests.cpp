/*
 * Checks, byte by byte, the server list and login denied packets that UoLoginPackets builds, along
 * with the console line printed for each listed shard. A list is a 6-byte header followed by
 * 40-byte entries: two bytes of index, 32 of name, then load, time zone and four address bytes.
 * Tests build entries with Shard, encode them, and cut the packet apart again with EntryOf and
 * NameField. A Console::Capture has to be alive before the packet is built, because the lines are
 * printed during the build.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "core/Console.h"
#include "gateway/UoLoginPackets.h"
#include "gateway/UoPacketLayout.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;
namespace ip = boost::asio::ip;

// Takes the address as text in either IP version; make_address throws on text it cannot parse,
// which fails the test.
ServerListEntry Shard(const std::string& name, const std::string& address, uint8_t load = 0, uint8_t timeZone = 0) {
    return {name, ip::make_address(address), load, timeZone};
}

// Entry 0 starts at byte 6 and entry 1 at byte 46. Nothing is bounds-checked, so the packet must
// really hold the entry asked for. The cast keeps the iterator arithmetic signed.
Bytes EntryOf(const Bytes& packet, size_t index) {
    auto begin = packet.begin() + 6 + 40 * static_cast<std::ptrdiff_t>(index);
    return Bytes(begin, begin + 40);
}

// Takes one entry as cut by EntryOf, not a whole packet. Bytes 2 to 33 are the name, including its
// closing zero.
Bytes NameField(const Bytes& entry) { return Bytes(entry.begin() + 2, entry.begin() + 34); }

// The announced length counts the header itself, so an empty list says 6 and not 0.
TEST(ServerListTest, EmptyListIsTheBareHeaderAndPrintsNothing) {
    Console::Capture capture;
    auto packet = UoLoginPackets::BuildServerList({});
    EXPECT_EQ(packet, (Bytes{0xA8, 0x00, 0x06, 0x5D, 0x00, 0x00}));
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(ServerListTest, OneShardGivesTheFullFortySixBytePacket) {
    Console::Capture capture;
    std::vector<ServerListEntry> shards{Shard("Alpha", "10.0.0.5", 20, 0)};
    auto packet = UoLoginPackets::BuildServerList(shards);

    Bytes expected{0xA8, 0x00, 0x2E, 0x5D, 0x00, 0x01, 0x00, 0x00, 'A', 'l', 'p', 'h', 'a'};
    // The 13 bytes so far end with the five letters of the name; 27 zeros fill its 32-byte field
    // and bring the total to 40. Load, time zone and address then complete the 46 bytes (0x2E).
    expected.resize(expected.size() + 27, 0x00);
    expected.insert(expected.end(), {0x14, 0x00, 0x0A, 0x00, 0x00, 0x05});
    EXPECT_EQ(packet, expected);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"ServerList -> Alpha 10.0.0.5 TZ:0 Load:20"}));
}

// The names are deliberately out of alphabetical order, so any sorting would show. Load and time
// zone differ within each entry, which catches the two being swapped.
TEST(ServerListTest, EntriesKeepListOrderWithTheirOwnIndexLoadAndTimeZone) {
    Console::Capture capture;
    std::vector<ServerListEntry> shards{Shard("Zeta", "192.168.1.2", 55, 4), Shard("beta", "10.1.2.3", 0, 9),
                                           Shard("Alpha", "172.16.0.1", 100, 255)};
    auto packet = UoLoginPackets::BuildServerList(shards);
    ASSERT_EQ(packet.size(), 6u + 3 * 40);
    EXPECT_EQ(packet[1], 0x00);
    // Three entries take 6 + 3 * 40 = 126 bytes, which fits the low byte of the length.
    EXPECT_EQ(packet[2], 126);
    EXPECT_EQ(packet[5], 3);

    struct Expected {
        std::string Name;
        uint8_t Load, TimeZone;
        Bytes Address;
    };
    std::vector<Expected> expected{{"Zeta", 55, 4, {192, 168, 1, 2}},
                                   {"beta", 0, 9, {10, 1, 2, 3}},
                                   {"Alpha", 100, 255, {172, 16, 0, 1}}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].Name);
        auto entry = EntryOf(packet, i);
        EXPECT_EQ(entry[0], 0);
        // The index is big-endian over two bytes; with three entries only the low one changes.
        EXPECT_EQ(entry[1], i);
        EXPECT_EQ(std::string(entry.begin() + 2, entry.begin() + 2 + expected[i].Name.size()), expected[i].Name);
        EXPECT_EQ(entry[34], expected[i].Load);
        EXPECT_EQ(entry[35], expected[i].TimeZone);
        EXPECT_EQ(Bytes(entry.begin() + 36, entry.end()), expected[i].Address);
    }
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"ServerList -> Zeta 192.168.1.2 TZ:4 Load:55",
                                                         "ServerList -> beta 10.1.2.3 TZ:9 Load:0",
                                                         "ServerList -> Alpha 172.16.0.1 TZ:255 Load:100"}));
}

// Each character outside printable ASCII becomes one question mark, and the cut counts the
// characters that result. The 32nd byte of the field stays zero, so a reader always finds the end
// of the name.
TEST(ServerListTest, NamesBecomeSevenBitAsciiCutToThirtyOneBytes) {
    struct Case {
        const char* Label;
        std::string Name;
        Bytes Expected;  // the 32-byte name field, zero-padded
    };
    auto padded = [](std::string text) {
        Bytes field(text.begin(), text.end());
        field.resize(32, 0);
        return field;
    };
    std::string forty(40, 'x');
    // Cycling through the alphabet makes a cut in the wrong place visible: the 31st character, the
    // last one kept, is 'E'.
    for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<char>('A' + i % 26);
    // Some literals are split before a 'B' because a hex escape would otherwise take that letter
    // as another digit. The name with a NUL passes its length, 8, since a plain C string would end
    // at the NUL.
    std::vector<Case> cases{
        {"forty ASCII characters are cut to 31", forty, padded(forty.substr(0, 31))},
        {"accented letter", "Caf\xC3\xA9 Realm", padded("Caf? Realm")},
        {"three-byte character", "\xE6\x9D\xB1 East", padded("? East")},
        {"character beyond the basic plane counts once", "A\xF0\x9F\x98\x80" "B", padded("A?B")},
        {"invalid UTF-8 byte", "X\xFFY", padded("X?Y")},
        {"non-ASCII just past the cut leaves 31 bytes", std::string(31, 'n') + "\xC3\xA9", padded(std::string(31, 'n'))},
        {"non-ASCII as the 31st character", std::string(30, 'n') + "\xC3\xA9zz", padded(std::string(30, 'n') + "?")},
        {"empty name gives an all-zero field", "", padded("")},
        // Every player's client parses the list: no byte of a name may drive it.
        {"escape, bell and DEL", "A\x1b[2J\x07" "B\x7f", padded("A?[2J?B?")},
        {"NUL, tab and line ends", std::string("N\0T\tC\rL\n", 8), padded("N?T?C?L?")},
        {"C1 control", "A\xC2\x9B" "B", padded("A?B")},
    };
    // Forty two-byte characters: 31 question marks, not 15.
    std::string accented;
    // Makes 80 bytes of UTF-8. Cutting to 31 bytes before converting would leave only 15 whole
    // characters.
    for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
    cases.push_back({"forty accented letters", accented, padded(std::string(31, '?'))});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        Console::Capture capture;
        std::vector<ServerListEntry> shards{Shard(c.Name, "10.0.0.5")};
        auto packet = UoLoginPackets::BuildServerList(shards);
        // The packet size does not depend on the name, and EntryOf needs all 46 bytes to be there.
        ASSERT_EQ(packet.size(), 46u);
        auto name = NameField(EntryOf(packet, 0));
        EXPECT_EQ(name, c.Expected);
        EXPECT_EQ(name[31], 0) << "byte 33 of the entry ends the name";
        // The log line carries the name as registered (made safe for a terminal), not as encoded.
        ASSERT_EQ(capture.Lines().size(), 1u);
        EXPECT_EQ(capture.Lines()[0], "ServerList -> " + Console::Sanitize(c.Name) + " 10.0.0.5 TZ:0 Load:0");
    }
}

// An IPv4-mapped address is written as the IPv4 address inside it. Any other IPv6 address gives
// its last four bytes, so c0a8:102 becomes 192.168.1.2. The log line keeps the address in its
// original form.
TEST(ServerListTest, AddressesAreWrittenFirstOctetFirst) {
    struct Case {
        std::string Address;
        Bytes Expected;
        std::string LogText;
    };
    std::vector<Case> cases{
        {"10.0.0.5", {0x0A, 0x00, 0x00, 0x05}, "10.0.0.5"},
        {"192.168.200.1", {192, 168, 200, 1}, "192.168.200.1"},
        {"::ffff:10.0.0.5", {0x0A, 0x00, 0x00, 0x05}, "::ffff:10.0.0.5"},
        {"2001:db8::c0a8:102", {192, 168, 1, 2}, "2001:db8::c0a8:102"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Address);
        Console::Capture capture;
        std::vector<ServerListEntry> shards{Shard("S", c.Address)};
        auto entry = EntryOf(UoLoginPackets::BuildServerList(shards), 0);
        EXPECT_EQ(Bytes(entry.begin() + 36, entry.end()), c.Expected);
        EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"ServerList -> S " + c.LogText + " TZ:0 Load:0"}));
    }
}

// The length field has 16 bits, so at most (65535 - 6) / 40 = 1638 whole entries fit. Of the 1700
// shards here the last 62 are dropped, and no line is printed for them.
TEST(ServerListTest, ListsTooLongForTheLengthFieldKeepTheFirstEntriesThatFit) {
    Console::Capture capture;
    std::vector<ServerListEntry> shards;
    for (int i = 0; i < 1700; ++i) shards.push_back(Shard("S" + std::to_string(i), "10.0.0.1"));
    auto packet = UoLoginPackets::BuildServerList(shards);

    ASSERT_EQ(packet.size(), 6u + 40u * 1638u);
    // Both bytes are promoted to int before the shift, so the high byte is not lost.
    EXPECT_EQ((packet[1] << 8) | packet[2], static_cast<int>(packet.size())) << "announced length is the real one";
    EXPECT_EQ((packet[4] << 8) | packet[5], 1638);
    auto last = EntryOf(packet, 1637);
    EXPECT_EQ((last[0] << 8) | last[1], 1637);
    // Reads the name as a C string, which relies on the zero that ends the field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.data() + 2)), "S1637");
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1638u);
    EXPECT_EQ(lines.back(), "ServerList -> S1637 10.0.0.1 TZ:0 Load:0");

    // 1638 entries exactly still fit whole.
    shards.resize(1638);
    // The largest list that fits is 6 + 40 * 1638 = 65526 bytes; one more entry would make 65566,
    // past what the length field can announce.
    EXPECT_EQ(UoLoginPackets::BuildServerList(shards).size(), 65526u);
}

// The packet has no length field: its size is fixed at two bytes, and the reason is copied in
// unchanged.
TEST(LoginDeniedTest, IsTheIdAndTheReason) {
    EXPECT_EQ(UoLoginPackets::BuildLoginDenied(5), (Bytes{0x82, 0x05}));
    EXPECT_EQ(UoLoginPackets::BuildLoginDenied(3), (Bytes{0x82, 0x03}));
}

}  // namespace
}  // namespace quorvel
