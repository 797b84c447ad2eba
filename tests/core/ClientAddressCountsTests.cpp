/*
 * Checks the limit on connections per client at two levels: counts that the caller adds and
 * removes by hand, and tickets that give their place back when they are destroyed. Both take an
 * IPv4-mapped IPv6 address for the IPv4 client it stands for.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <vector>

#include "core/AddressAdmission.h"
#include "core/ClientAddressCounts.h"

namespace quorvel {
namespace {

TEST(ClientAddressCountsTest, CountsEachClientUpToItsLimitAndReportsOncePerEpisode) {
    using Outcome = ClientAddressCounts::Outcome;
    auto address = [](const char* text) { return boost::asio::ip::make_address(text); };
    ClientAddressCounts counts(2);
    EXPECT_EQ(counts.TryAdd(address("192.0.2.1")), Outcome::Added);
    EXPECT_EQ(counts.TryAdd(address("::ffff:192.0.2.1")), Outcome::Added);
    // The plain and the mapped form have filled the limit of 2. Only the first refusal differs
    // from those after it, so a caller can report it once.
    EXPECT_EQ(counts.TryAdd(address("192.0.2.1")), Outcome::FirstRefused);
    EXPECT_EQ(counts.TryAdd(address("192.0.2.1")), Outcome::Refused);
    EXPECT_EQ(counts.TryAdd(address("192.0.2.2")), Outcome::Added);
    // The count falls from 2 to 1, so one more add fits. The refusal after that starts a new
    // episode and is a first one again.
    counts.Remove(address("192.0.2.1"));
    EXPECT_EQ(counts.TryAdd(address("192.0.2.1")), Outcome::Added);
    EXPECT_EQ(counts.TryAdd(address("192.0.2.1")), Outcome::FirstRefused);

    // One IPv6 subscriber holds a whole /64.
    EXPECT_EQ(counts.TryAdd(address("2001:db8:1:2::1")), Outcome::Added);
    EXPECT_EQ(counts.TryAdd(address("2001:db8:1:2:ffff::9")), Outcome::Added);
    // These three addresses share their first 64 bits and so one count; the next one differs
    // within those bits and is another client.
    EXPECT_EQ(counts.TryAdd(address("2001:db8:1:2:abcd::1")), Outcome::FirstRefused);
    EXPECT_EQ(counts.TryAdd(address("2001:db8:1:3::1")), Outcome::Added);
    EXPECT_EQ(ClientAddressCounts::ClientOf(address("2001:db8:1:2:abcd::1")).to_string(), "2001:db8:1:2::");
}

TEST(AddressAdmissionTest, AdmitsEachClientUpToItsLimitForAsLongAsItsTicketsLive) {
    auto address = [](const char* text) { return boost::asio::ip::make_address(text); };
    AddressAdmission admission(2);
    std::vector<AddressAdmission::Ticket> held;
    for (const char* client : {"192.0.2.1", "::ffff:192.0.2.1"}) {
        auto ticket = admission.TryAdmit(address(client));
        ASSERT_TRUE(ticket) << client;
        // The moved-from ticket dies with each round, yet the place stays taken for as long as the
        // ticket in held lives.
        held.push_back(std::move(*ticket));
    }
    EXPECT_FALSE(admission.TryAdmit(address("192.0.2.1")));
    EXPECT_TRUE(admission.TryAdmit(address("192.0.2.2"))) << "another client; its ticket ends at once";
    EXPECT_TRUE(admission.TryAdmit(address("192.0.2.2")));
    held.pop_back();
    // This ticket must stay alive to the end: it holds the second place, without which the last
    // request would be admitted.
    auto again = admission.TryAdmit(address("192.0.2.1"));
    EXPECT_TRUE(again) << "an ended connection gives its place back";
    EXPECT_FALSE(admission.TryAdmit(address("192.0.2.1")));
}

TEST(AddressAdmissionTest, ZeroAdmitsEveryConnection) {
    AddressAdmission admission(0);
    std::vector<AddressAdmission::Ticket> held;
    // The tickets are all held at once, so a limit of zero has to mean no limit rather than no
    // places.
    for (int i = 0; i < 1000; ++i) {
        auto ticket = admission.TryAdmit(boost::asio::ip::make_address("192.0.2.1"));
        ASSERT_TRUE(ticket);
        held.push_back(std::move(*ticket));
    }
    EXPECT_EQ(admission.Limit(), 0u);
}

}  // namespace
}  // namespace quorvel
