/*
 * Checks the rules that decide from which address a shard's heartbeat may come. The cases run from
 * the plain public test, through the check that weighs a shard's pin against the public-only
 * switch, to the validation and normal form of the pin text. Refusals are compared as whole
 * strings, so a change of wording in the rule fails here too.
 */
#include "federation/HeartbeatAddressRule.h"

#include <gtest/gtest.h>

#include "core/HostAddresses.h"

namespace quorvel {
namespace {

namespace ip = boost::asio::ip;

TEST(HeartbeatAddressRuleTest, OnlyAddressesOutsideTheNonPublicBlocksArePublic) {
    const std::pair<const char*, bool> cases[] = {
        {"203.0.113.7", true},      {"8.8.8.8", true},         {"2001:db8::7", true},
        {"127.0.0.1", false},       {"127.255.0.9", false},    {"0.0.0.0", false},
        {"10.1.2.3", false},        {"172.16.0.1", false},     {"172.31.255.255", false},
        {"172.32.0.1", true},       {"192.168.1.1", false},    {"169.254.169.254", false},
        {"100.64.0.1", false},      {"224.0.0.1", false},      {"255.255.255.255", false},
        {"::", false},              {"::1", false},            {"fe80::1", false},
        {"fd00::5", false},         {"ff02::1", false},        {"::ffff:127.0.0.1", false},
        {"::ffff:203.0.113.7", true}, {"2002:7f00:1::", false}, {"64:ff9b::a00:1", false},
        {"64:ff9b::cb00:7107", true},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(HeartbeatAddressRule::IsPublic(ip::make_address(text)), expected) << text;
    }
}

TEST(HeartbeatAddressRuleTest, TheMachinesOwnAddressesAreNotPublic) {
    // These addresses differ from machine to machine, so they are read at run time and the failing
    // one is printed.
    for (const ip::address& own : HostAddresses::Read()) {
        EXPECT_FALSE(HeartbeatAddressRule::IsPublic(own)) << own.to_string();
    }
}

TEST(HeartbeatAddressRuleTest, APinnedAddressIsTheOnlyOneAndOutranksThePublicRule) {
    ShardCredential pinned;
    pinned.HeartbeatAddress = "10.8.0.2";
    const ShardCredential unpinned;
    const std::string notPinned = "Unauthorized: Address '203.0.113.7' is not the heartbeat address pinned for 'alpha'.";
    const std::string notPublic =
        "Unauthorized: Address '10.8.0.2' is not public: loopback, link-local, private and the appliance's own "
        "addresses are refused.";
    struct Case {
        const char* label;
        const ShardCredential* credential;
        const char* address;
        bool publicOnly;
        // No value means the address is accepted; otherwise this is the exact refusal text.
        std::optional<std::string> refusal;
    } cases[] = {
        {"the pinned one, private", &pinned, "10.8.0.2", true, std::nullopt},
        {"the pinned one, IPv4-mapped", &pinned, "::ffff:10.8.0.2", false, std::nullopt},
        {"another, public", &pinned, "203.0.113.7", false, notPinned},
        {"unpinned, private, any address", &unpinned, "10.8.0.2", false, std::nullopt},
        {"unpinned, private, public only", &unpinned, "10.8.0.2", true, notPublic},
        {"unknown id, private, public only", nullptr, "10.8.0.2", true, notPublic},
        {"unpinned, public, public only", &unpinned, "203.0.113.7", true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HeartbeatAddressRule::Check("alpha", ip::make_address(c.address), c.credential, c.publicOnly),
                  c.refusal)
            << c.label;
    }
}

TEST(HeartbeatAddressRuleTest, APinMustBeAnIpAddressOrEmpty) {
    // Blank text means no pin, and spaces around an address are tolerated.
    for (const char* good : {"", "  ", "203.0.113.7", " 10.8.0.2 ", "2001:db8::1"}) {
        EXPECT_EQ(HeartbeatAddressRule::CheckPinned(good), std::nullopt) << good;
    }
    // A host name, a port, a prefix length and a URL each make the text more than a bare address.
    for (const char* bad : {"play.example.org", "203.0.113.7:2593", "10.0.0.0/8", "http://203.0.113.7"}) {
        EXPECT_EQ(HeartbeatAddressRule::CheckPinned(bad),
                  "HeartbeatAddress must be an IPv4 or IPv6 address, or empty to take any.")
            << bad;
    }
    // Normalizing trims, turns an IPv4-mapped address into plain IPv4, and shortens and
    // lower-cases IPv6.
    EXPECT_EQ(HeartbeatAddressRule::Normalized(" ::ffff:10.8.0.2 "), "10.8.0.2");
    EXPECT_EQ(HeartbeatAddressRule::Normalized("2001:DB8:0::1"), "2001:db8::1");
    EXPECT_EQ(HeartbeatAddressRule::Normalized(" "), "");
}

}  // namespace
}  // namespace quorvel
