/*
 * Exercises the limits on simultaneous registration connections: a share per client, a reserve for
 * addresses with a recent accepted heartbeat, and the throttling of refusal lines. A successful
 * admission yields a ticket that occupies a slot for as long as it lives, so the tests park
 * tickets in a list and free slots by erasing them. The clock is passed in as an argument, so
 * windows of minutes are crossed by adding to a fixed start instead of sleeping.
 */
#include "federation/RegistrationAdmission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Admission = RegistrationAdmission;
using Refusal = RegistrationAdmission::Refusal;

boost::asio::ip::address At(const std::string& text) { return boost::asio::ip::make_address(text); }

const Admission::Clock::time_point Start{std::chrono::hours(1000)};

// Admits `address` and keeps its ticket; the refusal when there is one.
std::optional<Refusal> Admit(Admission& admission, std::list<Admission::Ticket>& held, const std::string& address,
                             Admission::Clock::time_point now = Start) {
    auto outcome = admission.TryAdmit(At(address), now);
    if (!outcome.Admitted) return outcome.Why;
    // The ticket has to outlive this call, or its slot would be free again at once. The caller's
    // list decides when it ends.
    held.push_back(std::move(*outcome.Admitted));
    return std::nullopt;
}

TEST(RegistrationAdmissionTest, EachClientHoldsItsShareAndGetsItBackAsConnectionsEnd) {
    struct Case {
        const char* Name;
        std::vector<std::string> SameClient;  // addresses that count as one client
    };
    const std::vector<Case> cases{
        {"ipv4", {"203.0.113.9"}},
        {"ipv4 and its mapped form", {"203.0.113.9", "::ffff:203.0.113.9"}},
        {"one ipv6 /64", {"2001:db8:1:2::1", "2001:db8:1:2:ffff::7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Admission admission({.Total = 100, .PerAddress = 4});
        std::list<Admission::Ticket> held;
        // The modulo alternates between the spellings: with two addresses, i = 0 to 3 takes two
        // tickets from each, which together fill the share of four.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(Admit(admission, held, c.SameClient[i % c.SameClient.size()]), std::nullopt);
        // Both spellings must be refused now. If they were counted apart, each would still have
        // two places left.
        for (const auto& address : c.SameClient) EXPECT_EQ(Admit(admission, held, address), Refusal::AddressFull);
        EXPECT_EQ(Admit(admission, held, "198.51.100.1"), std::nullopt) << "another client is not held back";
        held.pop_front();
        EXPECT_EQ(Admit(admission, held, c.SameClient.back()), std::nullopt);
        // Four for the client and one for the other address, less the one popped, plus its
        // replacement: 5.
        EXPECT_EQ(admission.InUse(), 5u);
        held.clear();
        EXPECT_EQ(admission.InUse(), 0u);
    }
    // A per-address limit of 0 means no such limit. Fifty stays below the 75 that unknown
    // addresses may hold of a total of 100, so no other limit interferes.
    Admission unlimited({.Total = 100, .PerAddress = 0});
    std::list<Admission::Ticket> held;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(Admit(unlimited, held, "203.0.113.9"), std::nullopt);
}

// A quarter of the cap is kept for addresses whose heartbeat was accepted
// lately; an address counts as known for the heartbeat timeout only.
TEST(RegistrationAdmissionTest, UnknownAddressesLeaveTheKnownShardsTheirShare) {
    Admission admission({.Total = 8, .PerAddress = 0, .KnownFor = 150s});
    admission.NoteAccepted(At("192.0.2.10"), "alpha", Start);
    std::list<Admission::Ticket> held;
    // Six different addresses fill the unknown share: 8 less the quarter of 2 kept back.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Admit(admission, held, "198.51.100." + std::to_string(i)), std::nullopt);
    EXPECT_EQ(Admit(admission, held, "198.51.100.99"), Refusal::UnknownShareFull);
    // Exactly 150s after the heartbeat the address still counts as known, so it may use the two
    // kept places, up to the total of 8.
    EXPECT_EQ(Admit(admission, held, "192.0.2.10", Start + 150s), std::nullopt);
    EXPECT_EQ(Admit(admission, held, "192.0.2.10", Start + 150s), std::nullopt);
    EXPECT_EQ(Admit(admission, held, "192.0.2.10", Start + 150s), Refusal::AllFull);
    // Brings the count down to 7, so that the total no longer refuses. What refuses now is the
    // unknown share of 6.
    held.pop_back();
    EXPECT_EQ(Admit(admission, held, "192.0.2.10", Start + 151s), Refusal::UnknownShareFull)
        << "known no longer once its heartbeat is older than the timeout";
}

TEST(RegistrationAdmissionTest, TheKnownAddressesAreBoundedOldestForgottenFirst) {
    Admission admission({.Total = 4, .PerAddress = 0, .KnownFor = 150s, .MostKnown = 2});
    admission.NoteAccepted(At("192.0.2.1"), "a", Start);
    admission.NoteAccepted(At("192.0.2.2"), "b", Start + 1s);
    admission.NoteAccepted(At("192.0.2.3"), "c", Start + 2s);
    std::list<Admission::Ticket> held;
    // Three of the four places are open to unknown addresses, and with no per-address limit one
    // address can take them all.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Admit(admission, held, "198.51.100.1", Start + 3s), std::nullopt);
    EXPECT_EQ(Admit(admission, held, "192.0.2.1", Start + 3s), Refusal::UnknownShareFull);
    EXPECT_EQ(Admit(admission, held, "192.0.2.3", Start + 3s), std::nullopt);
}

// Several shards on one host heartbeat from one address: each of them has
// the address's share, for as long as it is heard from.
TEST(RegistrationAdmissionTest, AKnownAddressHoldsItsShareForEachShardHeardFromIt) {
    Admission admission({.Total = 100, .PerAddress = 2, .KnownFor = 150s});
    for (const char* shard : {"one", "two", "three"}) admission.NoteAccepted(At("192.0.2.10"), shard, Start);
    admission.NoteAccepted(At("192.0.2.10"), "three", Start + 100s);
    std::list<Admission::Ticket> held;
    // Three shards with a share of two each make six places.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Admit(admission, held, "192.0.2.10", Start + 100s), std::nullopt);
    EXPECT_EQ(Admit(admission, held, "192.0.2.10", Start + 100s), Refusal::AddressFull);
    held.clear();
    // At 200s "one" and "two" were last heard 200s ago and have lapsed, while "three" was heard
    // 100s ago. One share of two remains.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Admit(admission, held, "192.0.2.10", Start + 200s), std::nullopt);
    EXPECT_EQ(Admit(admission, held, "192.0.2.10", Start + 200s), Refusal::AddressFull)
        << "only the shard heard from within the timeout still counts";
}

// A flood must not become a flood of console lines: one per client and kind a minute.
TEST(RegistrationAdmissionTest, ARefusalIsWorthALineOncePerClientAndMinute) {
    Admission admission({.Total = 100, .PerAddress = 1});
    std::list<Admission::Ticket> held;
    ASSERT_EQ(Admit(admission, held, "203.0.113.9"), std::nullopt);
    ASSERT_EQ(Admit(admission, held, "203.0.113.10"), std::nullopt);
    const auto reported = [&](const std::string& address, Admission::Clock::time_point now) {
        return admission.TryAdmit(At(address), now).Report;
    };
    const auto minute = Start + 10s;
    EXPECT_TRUE(reported("203.0.113.9", minute));
    EXPECT_FALSE(reported("203.0.113.9", minute + 5s));
    EXPECT_TRUE(reported("203.0.113.10", minute + 5s));
    // Exactly a minute after the reported refusal the next one is reported again; the silent one
    // at 5s did not extend the wait.
    EXPECT_TRUE(reported("203.0.113.9", minute + 60s));
    // The mapped form is printed as plain IPv4, so one client appears under one name.
    EXPECT_EQ(Admission::Line(Refusal::AddressFull, At("::ffff:203.0.113.9"), admission.Settings()),
              "[Control] Registration connection limit of 1 per address reached by 203.0.113.9; its new connections "
              "are closed (reported once a minute).");
}

}  // namespace
}  // namespace quorvel
