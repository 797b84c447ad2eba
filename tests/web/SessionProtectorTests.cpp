/*
 * Checks the life of a sealed session ticket: issued for an identity, sealed to a string, opened
 * again at a chosen time and renewed until an absolute limit. Times are mostly passed in as
 * arguments, so hours of session life are tested without waiting. Tickets open only under the key
 * that sealed them, so each test builds its protector from a fixed 32-character key. The last test
 * covers the key file itself, from creation to refusal of bad content.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>
#include <vector>

#include "support/TempDirectory.h"
#include "web/SessionProtector.h"

namespace quorvel {
namespace {

SessionIdentity Alice() {
    SessionIdentity identity;
    identity.Name = "alice";
    identity.Role = "SuperAdmin";
    return identity;
}

TEST(SessionProtectorTest, SealedTicketsOpenWithTheirIdentityUntilTheyExpire) {
    ManualClock clock(MakeUtcTime(2026, 1, 1, 0, 0, 0));
    // Issue gets no time here, so the clock is pinned to keep the issue time in step with the
    // times passed to Open.
    UtcClock::Override use([&] { return clock.Now(); });
    SessionProtector protector(std::string(32, 'k'));
    auto ticket = protector.Issue(Alice(), "STAMP-1");
    EXPECT_EQ(ticket.ExpiresUtc.SecondsSince(ticket.IssuedUtc), 12 * 3600.0);
    EXPECT_EQ(ticket.StartedUtc, ticket.IssuedUtc);
    EXPECT_EQ(ticket.SessionId.size(), 32u);
    EXPECT_NE(protector.Issue(Alice(), "STAMP-1").SessionId, ticket.SessionId);
    std::string sealed = protector.Seal(ticket);

    auto opened = protector.Open(sealed, clock.Now().AddSeconds(11.9 * 3600));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Identity.Name, "alice");
    EXPECT_EQ(opened->Identity.Role, "SuperAdmin");
    EXPECT_EQ(opened->Identity.AuthenticationType, "Cookies");
    EXPECT_EQ(opened->Identity.Issuer, "LOCAL AUTHORITY");
    EXPECT_EQ(opened->IssuedUtc, ticket.IssuedUtc);
    EXPECT_EQ(opened->SessionId, ticket.SessionId);
    EXPECT_EQ(opened->SecurityStamp, "STAMP-1");
    EXPECT_EQ(opened->StartedUtc, ticket.StartedUtc);
    // Expiry is exclusive: 11.9 h after issue the ticket opens, at exactly 12 h it no longer does.
    EXPECT_FALSE(protector.Open(sealed, clock.Now().AddSeconds(12 * 3600)));
    EXPECT_FALSE(protector.Open(sealed, clock.Now().AddSeconds(13 * 3600)));

    // Renewal falls due only after more than half of the 12 h has passed, so exactly 6 h is still
    // too early.
    EXPECT_FALSE(protector.NeedsRenewal(*opened, clock.Now().AddSeconds(5 * 3600)));
    EXPECT_FALSE(protector.NeedsRenewal(*opened, clock.Now().AddSeconds(6 * 3600)));
    EXPECT_TRUE(protector.NeedsRenewal(*opened, clock.Now().AddSeconds(7 * 3600)));
}

// Renewed every few hours, a session still ends at its absolute lifetime
// from the sign-in; no ticket of it opens from then on.
TEST(SessionProtectorTest, RenewalsKeepTheSessionAndNeverPassTheAbsoluteLifetime) {
    const double hour = 3600;
    SessionProtector protector(std::string(32, 'k'), 30 * hour);
    const UtcTime signIn = MakeUtcTime(2026, 1, 1, 0, 0, 0);
    SessionTicket ticket = protector.Issue(Alice(), "S", signIn);
    std::vector<std::pair<double, double>> expiries;  // (renewed at, expires at), hours after the sign-in
    for (double at = 7; at < 40; at += 7) {
        const UtcTime now = signIn.AddSeconds(at * hour);
        auto opened = protector.Open(protector.Seal(ticket), now);
        // In the second place of a pair, -1 marks a ticket that no longer opens and 0 one that
        // needs no renewal.
        if (!opened) {
            expiries.emplace_back(at, -1);
            continue;
        }
        if (!protector.NeedsRenewal(*opened, now)) {
            expiries.emplace_back(at, 0);
            continue;
        }
        // The renewed ticket replaces the old one, so the next round seals and opens it. Renewal
        // at 7 h gives 7 + 12 = 19 h, while at 21 h the sum of 33 h is cut to 30 h.
        ticket = protector.Renew(*opened, now);
        EXPECT_EQ(ticket.SessionId, opened->SessionId);
        EXPECT_EQ(ticket.StartedUtc, signIn);
        EXPECT_EQ(ticket.IssuedUtc, now);
        expiries.emplace_back(at, ticket.ExpiresUtc.SecondsSince(signIn) / hour);
    }
    // The renewal at 21 h stops at the limit (30 h); at 28 h one would gain
    // nothing and none is made; at 35 h the session is over.
    const std::vector<std::pair<double, double>> expected{{7, 19}, {14, 26}, {21, 30}, {28, 0}, {35, -1}};
    EXPECT_EQ(expiries, expected);
    // The end is counted from the time passed in, not read from the ticket's own expiry of 30 h:
    // 29 + 12 = 41 is capped at 30, and 10 + 12 gives 22.
    EXPECT_EQ(protector.EndOfSession(ticket, signIn.AddSeconds(29 * hour)), signIn.AddSeconds(30 * hour));
    EXPECT_EQ(protector.EndOfSession(ticket, signIn.AddSeconds(10 * hour)), signIn.AddSeconds(22 * hour));
}

TEST(SessionProtectorTest, AlteredForeignOrMalformedValuesOpenAsNoSession) {
    SessionProtector protector(std::string(32, 'k'));
    SessionProtector other(std::string(32, 'o'));
    std::string sealed = protector.Seal(protector.Issue(Alice(), "S"));
    const UtcTime now = UtcClock::Now();
    // Every single changed character is detected.
    for (size_t i = 0; i < sealed.size(); ++i) {
        std::string altered = sealed;
        // An 'A' becomes 'B' and anything else 'A', so the character really changes at each
        // position.
        altered[i] = altered[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(protector.Open(altered, now)) << i;
    }
    EXPECT_FALSE(other.Open(sealed, now));
    // Covers empty, very short, outside the alphabet, cut off, one character too long, and valid
    // characters that were never sealed.
    for (std::string bad : {std::string(), std::string("x"), std::string("!!!!"), sealed.substr(0, 20),
                            sealed + "A", std::string(200, 'A')}) {
        EXPECT_FALSE(protector.Open(bad, now)) << bad;
    }
    // Two seals of one ticket differ (fresh nonce) and both open.
    auto ticket = protector.Issue(Alice(), "S");
    auto a = protector.Seal(ticket), b = protector.Seal(ticket);
    EXPECT_NE(a, b);
    EXPECT_TRUE(protector.Open(a, now));
    EXPECT_TRUE(protector.Open(b, now));
    // The URL-safe Base64 alphabet without '=' padding can stand in a cookie value without quoting
    // or escaping.
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

TEST(SessionProtectorTest, KeyFileIsCreatedPrivateThenReusedAndAMalformedOneIsRefused) {
    testing::TempDirectory dir;
    const std::string path = dir.File("session.key");
    std::string first = SessionProtector::LoadOrCreateKey(path);
    EXPECT_EQ(first.size(), 32u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(SessionProtector::LoadOrCreateKey(path), first);

    // The temporary stream closes at the end of the statement, so the text is on file before the
    // key is loaded.
    std::ofstream(path) << "not a key";
    EXPECT_THROW(SessionProtector::LoadOrCreateKey(path), std::runtime_error);
}

}  // namespace
}  // namespace quorvel
