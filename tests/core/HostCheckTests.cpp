/*
 * Checks which Host values HostCheck accepts for a request, given the local address it arrived at
 * and the names an operator listed. Allows judges one Host text, Admits judges the Host fields of
 * a whole request, and IsListable judges an entry for the list.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <string>
#include <vector>

#include "core/HostCheck.h"

namespace quorvel {
namespace {

boost::asio::ip::address At(const char* text) { return boost::asio::ip::make_address(text); }

TEST(HostCheckTest, AnswersTheAddressReachedLocalhostAndTheListedNamesOnly) {
    const HostCheck listed({"Quorvel.Example", "ops.example.", "203.0.113.9", "[2001:db8::5]"});
    const HostCheck unlisted({});
    // Each Host is tried against both checks, so a case shows whether it passes by itself or only
    // because it is listed.
    struct Case {
        const char* Host;
        const char* Local;
        bool Listed;    // answered with the names above
        bool Unlisted;  // answered with none
    };
    const std::vector<Case> cases{
        {"127.0.0.1:9100", "127.0.0.1", true, true},
        {"127.0.0.1", "127.0.0.1", true, true},
        {"127.0.0.2:9100", "127.0.0.1", false, false},
        {"10.0.0.5:8080", "10.0.0.5", true, true},
        {"10.0.0.5:8080", "127.0.0.1", false, false},
        {"10.0.0.5", "::ffff:10.0.0.5", true, true},
        {"127.0.0.1.", "127.0.0.1", false, false},
        {"[::1]:9100", "::1", true, true},
        {"[::1]", "::1", true, true},
        {"[0:0::1]:80", "::1", true, true},
        {"[::1]:9100", "127.0.0.1", false, false},
        {"::1", "::1", false, false},
        {"[::1", "::1", false, false},
        {"localhost:9100", "10.0.0.5", true, true},
        {"LocalHost", "10.0.0.5", true, true},
        {"localhost.", "10.0.0.5", true, true},
        {"localhost.evil.example", "127.0.0.1", false, false},
        {"evil.example:9100", "127.0.0.1", false, false},
        {"quorvel.example", "127.0.0.1", true, false},
        {"QUORVEL.EXAMPLE:443", "127.0.0.1", true, false},
        {"quorvel.example.", "127.0.0.1", true, false},
        {"quorvel.example..", "127.0.0.1", false, false},
        {"ops.example:8080", "127.0.0.1", true, false},
        {"sub.quorvel.example", "127.0.0.1", false, false},
        {"203.0.113.9:8080", "10.0.0.5", true, false},
        {"[2001:DB8:0::5]:1", "10.0.0.5", true, false},
        {"", "127.0.0.1", false, false},
        {" ", "127.0.0.1", false, false},
        {"user@localhost", "127.0.0.1", false, false},
        {"local%68ost", "127.0.0.1", false, false},
        {"localhost:http", "127.0.0.1", false, false},
        {"127.0.0.1:9100/metrics", "127.0.0.1", false, false},
        {"local host", "127.0.0.1", false, false},
        {"*", "127.0.0.1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("Host '") + c.Host + "' reached at " + c.Local);
        EXPECT_EQ(listed.Allows(c.Host, At(c.Local)), c.Listed);
        EXPECT_EQ(unlisted.Allows(c.Host, At(c.Local)), c.Unlisted);
    }
}

TEST(HostCheckTest, ARequestWithoutHostIsAnsweredAndOneWithTwoIsNot) {
    namespace http = boost::beast::http;
    const HostCheck check({});
    // A request with no Host field is admitted, unlike one whose Host is empty, which Allows
    // refuses above.
    http::fields none;
    EXPECT_TRUE(check.Admits(none, At("127.0.0.1")));
    http::fields own;
    own.set(http::field::host, "127.0.0.1:9100");
    EXPECT_TRUE(check.Admits(own, At("127.0.0.1")));
    http::fields foreign;
    foreign.set(http::field::host, "evil.example");
    EXPECT_FALSE(check.Admits(foreign, At("127.0.0.1")));
    http::fields two = own;
    // insert adds a second field where set would replace the first. Both hold an acceptable value,
    // so the refusal comes from their number alone.
    two.insert(http::field::host, "127.0.0.1:9100");
    EXPECT_FALSE(check.Admits(two, At("127.0.0.1")));
}

TEST(HostCheckTest, AnOperatorListsNamesAndAddressesWithoutPorts) {
    // A bare "::1" may be listed although a Host must put it in brackets, since no port can follow
    // it here.
    for (const char* good : {"quorvel.example", "Quorvel.Example.", "ops-1.example", "localhost", "10.0.0.1", "::1",
                             "[2001:db8::5]"}) {
        EXPECT_TRUE(HostCheck::IsListable(good)) << good;
    }
    // A port, scheme or path makes an entry unusable, and "*" is not a wildcard.
    for (const char* bad : {"", ".", "quorvel.example:8080", "http://quorvel.example", "a b", "a..b", ".example",
                            "*", "[::1]:80", "quorvel.example/"}) {
        EXPECT_FALSE(HostCheck::IsListable(bad)) << bad;
    }
}

}  // namespace
}  // namespace quorvel
