/*
 * Runs the audit trail, its retention and its log against a SQLite file in a temporary directory.
 * Entries are appended with chosen times and read back as pages, newest first, with the Detail
 * text often serving as a label for the expected order. Where expiry matters, a manual clock
 * replaces the real one, so ages are exact. The trail shares its file with AuthStore, and two
 * tests use both on it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/AuditLog.h"
#include "accounts/AuditRetention.h"
#include "accounts/AuthStore.h"
#include "accounts/SqliteAuditTrail.h"
#include "core/Console.h"

namespace quorvel {
namespace {

using quorvel::testing::FastWorkFactor;
using quorvel::testing::RawExecute;
using quorvel::testing::RawScalarText;
using quorvel::testing::TempDirectory;

// A fixed present: the entries' times are offsets from it, and the retention tests set their clock
// to it.
const UtcTime AuditNow = MakeUtcTime(2026, 6, 1, 12, 0, 0);

// Leaves the Id unset, since Append assigns it and returns it. The address is the same for all
// entries built here.
AuditEntry At(UtcTime time, std::string actor, std::string_view kind, std::string detail = {}) {
    return AuditEntry{.TimeUtc = time, .Actor = std::move(actor), .Address = "192.0.2.7", .Kind = std::string(kind),
                      .Detail = std::move(detail)};
}

// Reduces a page to its labels in page order, so one comparison checks both which entries came
// back and their order.
std::vector<std::string> Details(const AuditPage& page) {
    std::vector<std::string> details;
    for (const auto& entry : page.Entries) details.push_back(entry.Detail);
    return details;
}

// Gives each test its own file with the trail's table already created. The order of the members
// matters: path_ is derived from dir_ and trail_ from path_, and destruction in reverse closes the
// trail before its directory goes.
class AuditTrailTest : public ::testing::Test {
protected:
    AuditTrailTest() : path_(dir_.File("auth.db")), trail_(path_) {}
    void SetUp() override { trail_.Initialize(); }

    TempDirectory dir_;
    std::string path_;
    SqliteAuditTrail trail_;
};

// An auth.db from before the audit log: its accounts stay, and the store and
// the trail both work on it afterwards.
TEST(AuditTrailMigrationTest, AddsTheTableToAnAccountDatabaseThatLacksIt) {
    TempDirectory dir;
    const std::string path = dir.File("auth.db");
    // The Users table is written out by hand because AuthStore must meet a file it did not create,
    // already holding an account.
    RawExecute(path,
               "CREATE TABLE Users (Id INTEGER PRIMARY KEY AUTOINCREMENT, Username TEXT NOT NULL UNIQUE, "
               "PasswordHash TEXT NOT NULL, Role TEXT NOT NULL, Enabled INTEGER NOT NULL DEFAULT 1, "
               "CreatedUtc TEXT NOT NULL, LastLoginUtc TEXT NULL, SecurityStamp TEXT NOT NULL DEFAULT '');");
    RawExecute(path,
               "INSERT INTO Users (Username, PasswordHash, Role, CreatedUtc, SecurityStamp) "
               "VALUES ('alice', 'x', 'SuperAdmin', '2025-01-01 00:00:00', 'S');");
    // Confirms the starting point; if the table were there already, the count of 1 below would
    // prove nothing.
    EXPECT_EQ(RawScalarText(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'AuditLog'"), "0");

    AuthStore store(path, SqliteConnection::DefaultLockWait, FastWorkFactor);
    store.Initialize();
    SqliteAuditTrail trail(path);
    trail.Initialize();
    trail.Initialize();  // every start runs it again

    EXPECT_EQ(RawScalarText(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'AuditLog'"), "1");
    ASSERT_TRUE(store.GetUser("alice"));
    const int64_t id = trail.Append(At(AuditNow, "alice", AuditKinds::SignIn));
    // A write by the store after the trail's own shows that both can go on using the file. It adds
    // no audit entry, so the page read next holds only the sign-in.
    store.CreateUser("bob", "password", Roles::Admin);
    AuditPage page = trail.Read({});
    ASSERT_EQ(page.Entries.size(), 1u);
    EXPECT_EQ(page.Entries[0].Id, id);
    EXPECT_EQ(page.Entries[0].TimeUtc, AuditNow);
    EXPECT_EQ(page.Entries[0].Actor, "alice");
    EXPECT_EQ(page.Entries[0].Address, "192.0.2.7");
    EXPECT_EQ(page.Entries[0].Kind, AuditKinds::SignIn);
    EXPECT_EQ(store.GetUsers().size(), 2u);
}

// All entries carry the same time, so "newest first" has to follow the order in which they were
// appended and cannot rest on the time alone.
TEST_F(AuditTrailTest, PagesNewestFirstAndFiltersByActorAndKind) {
    const std::vector<AuditEntry> entries{
        At(AuditNow, "alice", AuditKinds::SignIn, "1"),         At(AuditNow, "bob", AuditKinds::SignInFailed, "2"),
        At(AuditNow, "alice", AuditKinds::ShardCreated, "3"),   At(AuditNow, "alice", AuditKinds::SignIn, "4"),
        At(AuditNow, "carol", AuditKinds::SignIn, "5"),         At(AuditNow, "alice", AuditKinds::ShardRevoked, "6"),
        At(AuditNow, "Alice", AuditKinds::SignIn, "7"),
    };
    for (const auto& entry : entries) trail_.Append(entry);

    struct Case {
        const char* Name;
        AuditQuery Query;
        std::vector<std::string> Details;
        int64_t Total;
    };
    // The filter applies before the paging, and Total counts every match, not just those on the
    // page. For "alice" and SignIn the matches are "4" and "1"; Offset 1 skips "4", PageSize 1
    // takes "1", and Total stays 2. Entry "7" by "Alice" appears under the kind but not under the
    // actor "alice", since the case must match.
    const std::vector<Case> cases{
        {"first page", {.PageSize = 3}, {"7", "6", "5"}, 7},
        {"second page", {.Offset = 3, .PageSize = 3}, {"4", "3", "2"}, 7},
        {"last, short page", {.Offset = 6, .PageSize = 3}, {"1"}, 7},
        {"past the end", {.Offset = 9, .PageSize = 3}, {}, 7},
        {"actor, exact case", {.Actor = "alice"}, {"6", "4", "3", "1"}, 4},
        {"kind", {.Kind = std::string(AuditKinds::SignIn)}, {"7", "5", "4", "1"}, 4},
        {"actor and kind, paged", {.Actor = "alice", .Kind = std::string(AuditKinds::SignIn), .Offset = 1, .PageSize = 1},
         {"1"}, 2},
        {"unknown actor", {.Actor = "dave"}, {}, 0},
    };
    for (const auto& c : cases) {
        AuditPage page = trail_.Read(c.Query);
        EXPECT_EQ(Details(page), c.Details) << c.Name;
        EXPECT_EQ(page.Total, c.Total) << c.Name;
    }
}

TEST_F(AuditTrailTest, RetentionRemovesOnlyEntriesOlderThanItsDays) {
    // The two middle entries lie one second on either side of the 90 days, so a cutoff that is
    // wrong by more than a second changes the result.
    trail_.Append(At(AuditNow.AddSeconds(-100 * 86400.0), "alice", AuditKinds::SignIn, "100 days"));
    trail_.Append(At(AuditNow.AddSeconds(-90 * 86400.0 - 1), "alice", AuditKinds::SignIn, "just over 90 days"));
    trail_.Append(At(AuditNow.AddSeconds(-90 * 86400.0 + 1), "alice", AuditKinds::SignIn, "just under 90 days"));
    trail_.Append(At(AuditNow, "alice", AuditKinds::SignIn, "now"));
    ManualClock clock(AuditNow);
    // The override refers to the clock above it, so the clock has to be declared first and thereby
    // outlive it.
    UtcClock::Override useClock([&clock] { return clock.Now(); });
    BlockingPool pool(1);
    Console::Capture console;

    AuditRetention retention(trail_, pool, std::chrono::days(90));
    // The entries "100 days" and "just over 90 days" go. The second call below finds nothing left
    // to remove and returns 0.
    EXPECT_EQ(retention.RemoveExpired(), 2);
    EXPECT_EQ(Details(trail_.Read({})), (std::vector<std::string>{"now", "just under 90 days"}));
    EXPECT_TRUE(console.Contains("[Audit] Removed 2 entries older than 90 days."));
    EXPECT_EQ(retention.RemoveExpired(), 0);
}

// The retention runs as an activity: a pass at its start, then one every
// interval, until the shutdown ends it.
TEST_F(AuditTrailTest, RetentionActivityPrunesAtStartAndEveryIntervalUntilShutdown) {
    ManualClock clock(AuditNow);
    UtcClock::Override useClock([&clock] { return clock.Now(); });
    trail_.Append(At(AuditNow.AddSeconds(-2 * 86400.0), "alice", AuditKinds::SignIn, "old"));
    BlockingPool pool(1);
    Console::Capture console;
    // Entries expire after one day by the manual clock, which stands still here, while the 20 ms
    // between passes elapse in real time.
    AuditRetention retention(trail_, pool, std::chrono::days(1), std::chrono::milliseconds(20));
    Shutdown shutdown;
    boost::asio::io_context io;
    bool ended = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        co_await retention.StartAsync(shutdown);
        // Reached only when StartAsync returns, so the flag tells that the activity has ended and
        // not merely that a shutdown was requested.
        ended = true;
    }, boost::asio::detached);

    // No other thread runs the I/O context, so the coroutine advances only inside this loop, in
    // slices of up to 5 ms. After 10 seconds the loop gives up, and a pass that never comes fails
    // the expectation instead of hanging the test.
    auto runUntil = [&io](auto condition) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition() && std::chrono::steady_clock::now() < limit) io.run_for(std::chrono::milliseconds(5));
        return condition();
    };
    EXPECT_TRUE(runUntil([&] { return trail_.Read({}).Total == 0; }));
    // Written after the first pass, and expired by a later one.
    trail_.Append(At(AuditNow.AddSeconds(-3 * 86400.0), "bob", AuditKinds::SignIn, "later"));
    EXPECT_TRUE(runUntil([&] { return trail_.Read({}).Total == 0; }));
    // The request alone does not finish the coroutine; the context must run on until it has
    // returned.
    shutdown.Request();
    EXPECT_TRUE(runUntil([&] { return ended; }));
}

TEST_F(AuditTrailTest, LogPrintsOneBoundedLineAndStoresTheEntry) {
    Console::Capture console;
    AuditLog log(trail_);
    // 60 ASCII bytes and a two-byte letter across the limit (64 with the "..."): the cut falls before the letter.
    const std::string longName = std::string(60, 'n') + "\xC3\xA9" + "tail";
    log.Record(longName, "198.51.100.4", AuditKinds::SignInFailed, "");
    log.Record("alice", "2001:db8::1", AuditKinds::ShardRevoked, "shard \"s1\"");
    log.Record(std::string(AuditLog::CommandLineActor), "", AuditKinds::ShardCreated, "shard \"s2\" named \"Two\"");

    // The page is newest first, so Entries[2] is the first record and Entries[0] the last.
    AuditPage page = trail_.Read({});
    ASSERT_EQ(page.Entries.size(), 3u);
    // The name has 66 bytes. The limit of 64 less the three dots leaves 61, but byte 61 is the
    // first half of the two-byte letter, so 60 are kept and the result is 63 bytes long.
    EXPECT_EQ(page.Entries[2].Actor, std::string(60, 'n') + "...");
    EXPECT_EQ(page.Entries[1].Address, "2001:db8::1");
    EXPECT_EQ(page.Entries[0].Actor, "command line");
    EXPECT_EQ(page.Entries[0].Address, "");
    // Empty parts vanish together with their separators: the first record has no detail and so no
    // colon after the address, the third no address and so no "from".
    EXPECT_EQ(console.Lines(), (std::vector<std::string>{
                                   "[Audit] sign-in-failed by \"" + std::string(60, 'n') + "...\" from 198.51.100.4",
                                   "[Audit] shard-revoked by \"alice\" from 2001:db8::1: shard \"s1\"",
                                   "[Audit] shard-created by \"command line\": shard \"s2\" named \"Two\"",
                               }));
}

TEST_F(AuditTrailTest, LogReportsAnEntryItCouldNotStoreAndGoesOn) {
    // Dropping the table after Initialize makes the append inside Record fail.
    RawExecute(path_, "DROP TABLE AuditLog;");
    Console::Capture console;
    AuditLog log(trail_);
    EXPECT_NO_THROW(log.Record("alice", "192.0.2.1", AuditKinds::SettingsChanged, "PublicHost"));
    const auto lines = console.Lines();
    // The entry's own line comes first and complete, so the event is still on the console when
    // storing it fails; the second line refers back to it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Audit] settings-changed by \"alice\" from 192.0.2.1: PublicHost");
    EXPECT_TRUE(lines[1].starts_with("[Audit] The entry above was not stored: ")) << lines[1];
}

// Web handlers append from the pool's threads while accounts change in the same file.
TEST_F(AuditTrailTest, ConcurrentAppendsBesideAccountChangesAreAllKeptUnderDistinctIds) {
    AuthStore store(path_, SqliteConnection::DefaultLockWait, FastWorkFactor);
    store.Initialize();
    store.CreateUser("alice", "password", Roles::SuperAdmin);
    const int64_t aliceId = store.GetUser("alice")->Id;
    constexpr int Threads = 4;
    constexpr int PerThread = 50;
    // Each thread appends only to its own list, and the outer vector has its full size before they
    // start, so no lock is needed. The lists are read after the join.
    std::vector<std::vector<int64_t>> ids(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                ids[t].push_back(trail_.Append(At(AuditNow, "w" + std::to_string(t), AuditKinds::SignIn)));
                // Happens for i = 0, 10, 20, 30 and 40, which puts 20 account writes in total
                // among the 200 appends.
                if (i % 10 == 0) store.UpdateLastLogin(aliceId);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    std::set<int64_t> distinct;
    for (const auto& list : ids) distinct.insert(list.begin(), list.end());
    // Ids go into a set, so a duplicate would leave fewer than 4 * 50 = 200. The totals below show
    // that the rows themselves were kept, 50 for each thread.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(Threads * PerThread));
    EXPECT_EQ(trail_.Read({}).Total, Threads * PerThread);
    for (int t = 0; t < Threads; ++t) EXPECT_EQ(trail_.Read({.Actor = "w" + std::to_string(t)}).Total, PerThread);
}

}  // namespace
}  // namespace quorvel
