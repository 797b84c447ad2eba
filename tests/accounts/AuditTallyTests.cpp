/*
 * Checks that floods of failed or refused sign-ins become few audit entries while their number
 * stays exact. The tally is driven directly first: Note takes an event and a time and returns the
 * entries now due, TakeEnded gives the sums of ended minutes, and Close gives whatever is still
 * owed. Time is an argument there, so nothing waits. The fixture further down drives the
 * asynchronous wrapper over a SQLite trail with a hand-set clock, and reads back what was stored
 * and in which order.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "accounts/AuditLog.h"
#include "accounts/AuditTally.h"
#include "accounts/OutsiderAudit.h"
#include "accounts/SqliteAuditTrail.h"
#include "core/Console.h"
#include "support/TempDirectory.h"

namespace quorvel {
namespace {

using quorvel::testing::TempDirectory;

// 12:00:00 of a day; the tally's minutes are the clock's.
const UtcTime Noon = MakeUtcTime(2026, 6, 1, 12, 0, 0);

OutsiderEvent Failed(std::string name, std::string address = "203.0.113.9",
                     std::string_view kind = AuditKinds::SignInFailed) {
    return OutsiderEvent{.Name = std::move(name), .Address = std::move(address), .Kind = std::string(kind)};
}

// What an event stored by itself must look like: the event's name, address and kind, with no
// Detail. Its defaults must stay equal to those of Failed, as tests compare the two.
AuditDraft Own(std::string name, std::string address = "203.0.113.9",
               std::string_view kind = AuditKinds::SignInFailed) {
    return AuditDraft{.Actor = std::move(name), .Address = std::move(address), .Kind = std::string(kind)};
}

// How many events an entry stands for: a sum ("<N> more ...") says so, any
// other is one. Read without std::regex, whose automaton GCC 12 warns about
// (maybe-uninitialized) at -O1 under ASan in some unity batches.
int64_t EventsIn(const AuditDraft& draft) {
    const std::string& detail = draft.Detail;
    // The index of the first non-digit is also the length of the leading number. It is npos for an
    // empty detail, which a first event's entry has, and compare would throw for that position.
    // "36 more failed sign-ins ..." gives 2, the six characters from there are " more ", and the
    // result is 36.
    const std::size_t digits = detail.find_first_not_of("0123456789");
    const bool sum = digits != 0 && digits != std::string::npos && detail.compare(digits, 6, " more ") == 0;
    return sum ? std::stoll(detail.substr(0, digits)) : 1;
}

void Append(std::vector<AuditDraft>& all, std::vector<AuditDraft> more) {
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

TEST(AuditTallyTest, AMinutesFloodFromOneAddressIsItsFirstEventAndOneSumWhenTheMinuteEnds) {
    AuditTally tally;
    EXPECT_EQ(tally.Note(Failed("alice"), Noon.AddSeconds(5)), std::vector{Own("alice")});
    // These fall at 12:00:06 to 12:00:41, all within the first event's minute. The sum will say
    // 36, not 37, because the first event already has its entry.
    for (int i = 0; i < 36; ++i) {
        EXPECT_TRUE(tally.Note(Failed(i % 2 ? "bob" : "alice"), Noon.AddSeconds(6 + i)).empty()) << i;
    }
    // The minute is the clock's, not 60 seconds from the first event: that came at 12:00:05, yet
    // the sum is due at 12:01:00. Taking it also forgets the pair, so a second call has nothing to
    // give.
    EXPECT_TRUE(tally.TakeEnded(Noon.AddSeconds(59.9)).empty());
    const AuditDraft sum{.Actor = "alice", .Address = "203.0.113.9", .Kind = "sign-in-failed",
                         .Detail = "36 more failed sign-ins from 203.0.113.9 in the minute from "
                                   "2026-06-01 12:00:00 UTC; user names tried: \"alice\", \"bob\""};
    EXPECT_EQ(tally.TakeEnded(Noon.AddSeconds(60)), std::vector{sum});
    EXPECT_EQ(tally.Pairs(), 0u);
    EXPECT_TRUE(tally.TakeEnded(Noon.AddSeconds(120)).empty());
}

// The words of each kind, and the names a sum lists: at most five, each once.
TEST(AuditTallyTest, ASumNamesItsKindAndAtMostFiveDistinctNames) {
    // Six characters longer than what is kept of a name; the cut to 64 applies to Detail and Actor
    // alike.
    const std::string longName(70, 'x');
    struct Case {
        std::string_view Kind;
        std::vector<std::string> FurtherNames;
        std::string Detail;
    };
    const std::string from = " from 203.0.113.9 in the minute from 2026-06-01 12:00:00 UTC; user names tried: ";
    // FurtherNames are the events after the first, and the sum speaks of these alone, so "first"
    // appears in no Detail. With nine tries, a to e fill the five places, the second a is listed
    // already, and f, g, f remain: 3 tries, although they use 2 names. A kind without words of its
    // own is shown as its raw text and "entries".
    const std::vector<Case> cases{
        {AuditKinds::SignInFailed, {"eve"}, "1 more failed sign-in" + from + "\"eve\""},
        {AuditKinds::SignInRefused, {"eve", "eve"}, "2 more sign-ins refused by the sign-in budget" + from + "\"eve\""},
        {AuditKinds::SignInLocked, {"a", "b"}, "2 more sign-in lock-outs" + from + "\"a\", \"b\""},
        {AuditKinds::SetupFailed, {""}, "1 more setup with a wrong token" + from + "\"\""},
        {AuditKinds::SetupRefused, {"", ""}, "2 more setups refused by the setup budget" + from + "\"\""},
        {AuditKinds::SignInFailed, {"a", "b", "c", "d", "e", "f", "a", "g", "f"},
         "9 more failed sign-ins" + from + "\"a\", \"b\", \"c\", \"d\", \"e\" and 3 tries with other names"},
        {AuditKinds::SignInFailed, {"a", "b", "c", "d", "e", "f"},
         "6 more failed sign-ins" + from + "\"a\", \"b\", \"c\", \"d\", \"e\" and 1 try with other names"},
        {AuditKinds::SignInFailed, {longName, longName},
         "2 more failed sign-ins" + from + "\"" + std::string(64, 'x') + "\""},
        {"some-new-kind", {"a", "b"}, "2 more some-new-kind entries" + from + "\"a\", \"b\""},
    };
    for (const Case& c : cases) {
        AuditTally tally;
        tally.Note(Failed("first", "203.0.113.9", c.Kind), Noon);
        for (const std::string& name : c.FurtherNames) {
            tally.Note(Failed(name, "203.0.113.9", c.Kind), Noon.AddSeconds(1));
        }
        const auto sums = tally.TakeEnded(Noon.AddSeconds(61));
        ASSERT_EQ(sums.size(), 1u) << c.Detail;
        EXPECT_EQ(sums[0].Detail, c.Detail);
        // The sum is filed under the first name counted in it, not under that of the minute's
        // first event.
        EXPECT_EQ(sums[0].Actor, c.FurtherNames.front().substr(0, 64));
        EXPECT_EQ(sums[0].Kind, c.Kind);
    }
}

TEST(AuditTallyTest, EachAddressAndKindIsCountedApartAndAnIpv6SubscriberAsOneClient) {
    AuditTally tally;
    // Addresses with the same CountedAs share one count. The first entry still shows the event's
    // real address, while the sum, which may cover several, shows the /64.
    auto v6 = [](std::string address) {
        OutsiderEvent event = Failed("eve", std::move(address));
        event.CountedAs = "2001:db8:1:2::/64";
        return event;
    };
    EXPECT_EQ(tally.Note(Failed("eve", "192.0.2.1"), Noon).size(), 1u);
    EXPECT_EQ(tally.Note(Failed("eve", "192.0.2.2"), Noon).size(), 1u);
    EXPECT_EQ(tally.Note(Failed("eve", "192.0.2.1", AuditKinds::SignInRefused), Noon).size(), 1u);
    EXPECT_EQ(tally.Note(v6("2001:db8:1:2::1"), Noon), std::vector{Own("eve", "2001:db8:1:2::1")});
    EXPECT_TRUE(tally.Note(v6("2001:db8:1:2::99"), Noon).empty());
    EXPECT_TRUE(tally.Note(Failed("eve", "192.0.2.1"), Noon).empty());
    EXPECT_EQ(tally.Pairs(), 4u);
    const auto sums = tally.TakeEnded(Noon.AddSeconds(60));
    ASSERT_EQ(sums.size(), 2u);
    EXPECT_EQ(sums[0].Address, "192.0.2.1");
    EXPECT_EQ(sums[0].Kind, "sign-in-failed");
    EXPECT_EQ(sums[1].Address, "2001:db8:1:2::/64");
    EXPECT_TRUE(sums[1].Detail.starts_with("1 more failed sign-in from 2001:db8:1:2::/64 ")) << sums[1].Detail;
}

// The next event after a minute ended brings that minute's sum with it, ahead
// of itself as the new minute's first.
TEST(AuditTallyTest, TheFirstEventOfANewMinuteBringsTheEndedSumBeforeItself) {
    AuditTally tally;
    tally.Note(Failed("a"), Noon.AddSeconds(1));
    tally.Note(Failed("b"), Noon.AddSeconds(2));
    tally.Note(Failed("c"), Noon.AddSeconds(3));
    const auto due = tally.Note(Failed("d"), Noon.AddSeconds(60));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_TRUE(due[0].Detail.starts_with("2 more failed sign-ins ")) << due[0].Detail;
    EXPECT_EQ(due[1], Own("d"));
    // A clock set back ends the later minute too.
    tally.Note(Failed("e"), Noon.AddSeconds(61));
    // The count is for the minute from 12:01 and the time given is 12:00:30. A minute is over as
    // soon as the clock's minute differs; a plain later-than test would hold the sum until the
    // clock caught up.
    const auto back = tally.TakeEnded(Noon.AddSeconds(30));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].Detail.starts_with("1 more failed sign-in from 203.0.113.9 in the minute from "
                                           "2026-06-01 12:01:00 UTC"))
        << back[0].Detail;
}

TEST(AuditTallyTest, BeyondItsCapacityTheOldestPairGoesWithItsSumDue) {
    AuditTally tally(3);
    for (int a = 1; a <= 3; ++a) {
        const std::string address = "192.0.2." + std::to_string(a);
        tally.Note(Failed("x", address), Noon);
        if (a != 2) tally.Note(Failed("y", address), Noon.AddSeconds(1));
    }
    // 192.0.2.1 is the oldest: its sum is due beside the new address's first.
    auto due = tally.Note(Failed("z", "192.0.2.4"), Noon.AddSeconds(2));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].Address, "192.0.2.1");
    EXPECT_TRUE(due[0].Detail.starts_with("1 more failed sign-in ")) << due[0].Detail;
    EXPECT_EQ(due[1], Own("z", "192.0.2.4"));
    // 192.0.2.2 had nothing to sum: it just goes.
    EXPECT_EQ(tally.Note(Failed("z", "192.0.2.5"), Noon.AddSeconds(3)), std::vector{Own("z", "192.0.2.5")});
    EXPECT_EQ(tally.Pairs(), 3u);
}

TEST(AuditTallyTest, ClosingMakesEverySumDueAndLaterEventsEntriesOfTheirOwn) {
    AuditTally tally;
    tally.Note(Failed("a", "192.0.2.1"), Noon);
    tally.Note(Failed("b", "192.0.2.1"), Noon);
    tally.Note(Failed("a", "192.0.2.2"), Noon);
    tally.Note(Failed("a", "192.0.2.3"), Noon);
    tally.Note(Failed("c", "192.0.2.3"), Noon);
    const auto rest = tally.Close();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].Address, "192.0.2.1");
    EXPECT_EQ(rest[1].Address, "192.0.2.3");
    EXPECT_EQ(tally.Pairs(), 0u);
    // Before Close, three such events would make one entry and a sum. Now each comes back as its
    // own entry and nothing is held for later.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tally.Note(Failed("d", "192.0.2.3"), Noon), std::vector{Own("d", "192.0.2.3")});
    }
    EXPECT_TRUE(tally.TakeEnded(Noon.AddSeconds(120)).empty());
}

// However the events fall on addresses and minutes, and however small the
// tally, the entries stand for every event once; with room for every pair,
// there are at most two for an address and kind in a minute.
TEST(AuditTallyTest, EntriesAccountForEveryEventOnceAtMostTwoPerAddressKindAndMinute) {
    // 40 addresses with 2 kinds make up to 80 pairs: 1000 places hold them all, while 40 keep
    // pushing pairs out early.
    for (std::size_t capacity : {std::size_t{1000}, std::size_t{40}}) {
        AuditTally tally(capacity);
        std::vector<AuditDraft> entries;
        // The fixed seed gives both capacities the same events in each run. The unsigned
        // arithmetic wraps by definition, and the shift drops the low bits, which repeat in short
        // cycles in such a generator.
        uint32_t seed = 12345;
        auto next = [&seed](uint32_t below) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % below;
        };
        constexpr int Events = 20'000;
        for (int i = 0; i < Events; ++i) {
            const UtcTime now = Noon.AddSeconds(i * 0.02);  // 400 s
            const std::string address = "192.0.2." + std::to_string(1 + next(40));
            const std::string_view kind = next(4) == 0 ? AuditKinds::SignInFailed : AuditKinds::SignInRefused;
            Append(entries, tally.Note(Failed("user" + std::to_string(next(9)), address, kind), now));
            if (i % 1000 == 999) Append(entries, tally.TakeEnded(now));
        }
        Append(entries, tally.Close());
        int64_t events = 0;
        for (const auto& entry : entries) events += EventsIn(entry);
        EXPECT_EQ(events, Events) << capacity;
        // 40 addresses, 2 kinds, 7 minutes: at most two each while the tally has room for every pair.
        if (capacity >= 80) {
            // The bound is 1120. It needs room for every pair: one pushed out and seen again in
            // the same minute gets another first entry and perhaps another sum.
            EXPECT_LE(entries.size(), 40u * 2 * 7 * 2);
        }
    }
}

TEST(AuditTallyTest, TheWaitForAMinuteToEndLeavesALittleToSpare) {
    struct Case {
        double IntoMinute;
        int64_t Milliseconds;
    };
    // The result is the whole milliseconds left in the minute plus 251: 59.5 s leaves 500 and
    // gives 751, and 59.9999999 s leaves less than one and gives 251. Waking too early would find
    // the minute still running.
    for (const Case& c : {Case{0, 60'251}, Case{59.5, 751}, Case{59.9999999, 251}, Case{30, 30'251}}) {
        EXPECT_EQ(OutsiderAudit::UntilMinuteEnds(Noon.AddSeconds(c.IntoMinute)).count(), c.Milliseconds)
            << c.IntoMinute;
    }
    // Minutes round down, also below zero. Rounding toward zero would give 0 here and join the
    // times on both sides of zero into one minute.
    EXPECT_EQ(AuditTally::MinuteOf(UtcTime{-1}), -1);
    EXPECT_EQ(AuditTally::MinuteOf(UtcTime{0}), 0);
}

// Coroutines advance only while RunUntil turns io_, so the test decides when work happens. The
// order of the members matters: trail_ needs dir_ and log_ needs trail_, while io_, declared last,
// is destroyed first, with the pool and the log still there.
class OutsiderAuditTest : public ::testing::Test {
protected:
    OutsiderAuditTest()
        : trail_(dir_.File("auth.db")), useClock_([this] { return clock_.Now(); }), log_(trail_) {
        trail_.Initialize();
    }

    // Read gives the newest first, so the page is walked backwards to get the order of storing.
    std::vector<std::string> Stored() const {
        std::vector<std::string> texts;
        const auto page = trail_.Read({.PageSize = 500});
        for (auto entry = page.Entries.rbegin(); entry != page.Entries.rend(); ++entry) {
            texts.push_back(entry->Address + " " + entry->Kind + " " + entry->Actor + ": " + entry->Detail);
        }
        return texts;
    }

    template <typename Condition>
    bool RunUntil(Condition condition) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition() && std::chrono::steady_clock::now() < limit) {
            // A context that ran out of work stays stopped until restart, and run_for would then
            // return at once. The limit uses the real steady clock, which clock_ does not move, so
            // a hang ends as a failed check.
            io_.restart();
            io_.run_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

    void Note(OutsiderAudit& audit, const OutsiderEvent& event) {
        bool done = false;
        boost::asio::co_spawn(io_, [&]() -> boost::asio::awaitable<void> {
            co_await audit.NoteAsync(event);
            done = true;
        }, boost::asio::detached);
        ASSERT_TRUE(RunUntil([&] { return done; }));
    }

    TempDirectory dir_;
    SqliteAuditTrail trail_;
    ManualClock clock_{Noon};
    UtcClock::Override useClock_;
    AuditLog log_;
    Console::Capture console_;
    BlockingPool pool_{2};
    boost::asio::io_context io_;
};

// The minute's first is stored before NoteAsync is done; the activity stores
// an ended minute's sum, and at the shutdown the current one's, and then
// every event on its own.
TEST_F(OutsiderAuditTest, StoresTheFirstAtOnceEndedSumsAsTheyEndAndTheRestAtTheShutdown) {
    OutsiderAudit audit(log_, pool_, AuditTally::DefaultCapacity, [this] { return clock_.Now(); });
    Note(audit, Failed("alice"));
    EXPECT_EQ(Stored(), std::vector<std::string>{"203.0.113.9 sign-in-failed alice: "});
    Note(audit, Failed("bob"));
    audit.Post(Failed("carol", "192.0.2.1", AuditKinds::SignInLocked));
    EXPECT_TRUE(RunUntil([&] { return Stored().size() == 2; }));
    audit.Post(Failed("carol", "192.0.2.1", AuditKinds::SignInLocked));
    // The minute of bob and the second carol is now over, but dave's event belongs to another pair
    // and does not bring their sums: in the list below his entry stands before them.
    clock_.Set(Noon.AddSeconds(61));
    Note(audit, Failed("dave", "192.0.2.1"));

    Shutdown shutdown;
    bool ended = false;
    boost::asio::co_spawn(io_, [&]() -> boost::asio::awaitable<void> {
        co_await audit.StartAsync(shutdown);
        ended = true;
    }, boost::asio::detached);
    const std::string minute = " in the minute from 2026-06-01 12:00:00 UTC; user names tried: ";
    const std::vector<std::string> atStart{
        "203.0.113.9 sign-in-failed alice: ",
        "192.0.2.1 sign-in-locked carol: ",
        "192.0.2.1 sign-in-failed dave: ",
        "203.0.113.9 sign-in-failed bob: 1 more failed sign-in from 203.0.113.9" + minute + "\"bob\"",
        "192.0.2.1 sign-in-locked carol: 1 more sign-in lock-out from 192.0.2.1" + minute + "\"carol\"",
    };
    EXPECT_TRUE(RunUntil([&] { return Stored() == atStart; })) << ::testing::PrintToString(Stored());

    // dave opened the minute from 12:01 for this address and kind, so erin is just counted and the
    // trail does not grow.
    Note(audit, Failed("erin", "192.0.2.1"));
    EXPECT_EQ(Stored().size(), atStart.size());
    // The clock still stands at 12:01:01, so it is the shutdown, not the end of the minute, that
    // makes erin's sum due. Waiting for ended makes sure it is stored before the trail is read.
    shutdown.Request();
    ASSERT_TRUE(RunUntil([&] { return ended; }));
    ASSERT_EQ(Stored().size(), atStart.size() + 1);
    EXPECT_EQ(Stored().back(), "192.0.2.1 sign-in-failed erin: 1 more failed sign-in from 192.0.2.1 in the minute "
                               "from 2026-06-01 12:01:00 UTC; user names tried: \"erin\"");
    Note(audit, Failed("frank", "192.0.2.1"));
    EXPECT_EQ(Stored().back(), "192.0.2.1 sign-in-failed frank: ");
    // Each entry was its console line too.
    EXPECT_EQ(console_.Lines().size(), atStart.size() + 2);
}

}  // namespace
}  // namespace quorvel
