/*
 * Runs the audit trail kept in etcd against a real member: entries are appended under a prefix,
 * read back in pages from the newest, and removed once too old. Appliance pairs a client with a
 * trail, so that two of them can write to one prefix at once. The cases lean on ids that rise with
 * time, which sort new entries above old ones with small counted ids. Those old entries, and a
 * damaged one, are put directly through the client.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/EtcdAuditTrail.h"
#include "cluster/EtcdClient.h"
#include "cluster/EtcdTestMember.h"
#include "core/Json.h"

namespace quorvel {
namespace {

using quorvel::testing::EtcdTestMember;

const UtcTime SharedTrailNow = MakeUtcTime(2026, 6, 1, 12, 0, 0);

AuditEntry SharedEntry(UtcTime time, std::string actor, std::string_view kind, std::string detail = {}) {
    return AuditEntry{.TimeUtc = time, .Actor = std::move(actor), .Address = "192.0.2.7", .Kind = std::string(kind),
                      .Detail = std::move(detail)};
}

std::vector<std::string> SharedDetails(const AuditPage& page) {
    std::vector<std::string> details;
    for (const auto& entry : page.Entries) details.push_back(entry.Detail);
    return details;
}

// One etcd member for the suite; every case works under a prefix of its own.
class EtcdAuditTrailTest : public ::testing::Test {
protected:
    // gtest calls this pair once around the whole suite, outside any fixture object, which is why
    // the member is held by a static pointer.
    static void SetUpTestSuite() { member_ = new EtcdTestMember(); }
    static void TearDownTestSuite() {
        delete member_;
        member_ = nullptr;
    }

    // Another appliance: its own client and trail over the same prefix.
    struct Appliance {
        // Etcd is declared before Trail, which is built on it and must be destroyed first.
        explicit Appliance(const std::string& prefix) : Etcd(member_->Settings()), Trail(Etcd, prefix) {}
        EtcdClient Etcd;
        EtcdAuditTrail Trail;
    };

    // An entry as a trail from before kept it, numbered by its counter.
    void PutCountedEntry(int64_t id, UtcTime time, const std::string& detail) {
        const std::string value = Json::WriteCompact(Json::Value{{"Id", id},
                                                                 {"TimeUtc", FormatStoreTime(time)},
                                                                 {"Actor", "old"},
                                                                 {"Address", ""},
                                                                 {"Kind", "sign-in"},
                                                                 {"Detail", detail}});
        // Goes round Append, which would choose an id itself, and writes straight to the key the
        // trail uses for this id.
        one_.Etcd.Put({one_.Trail.EntryKey(id), value});
    }

    static EtcdTestMember* member_;
    // Must stay above one_, whose initialiser reads it.
    std::string prefix_ = "/audit-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
    Appliance one_{prefix_};
};
EtcdTestMember* EtcdAuditTrailTest::member_ = nullptr;

TEST_F(EtcdAuditTrailTest, PagesNewestFirstAndFiltersByActorAndKind) {
    // All seven have the same time, so the page order rests on the order of appending alone.
    // "Alice" differs from "alice" in case and must not match the filter.
    const std::vector<AuditEntry> entries{
        SharedEntry(SharedTrailNow, "alice", AuditKinds::SignIn, "1"),
        SharedEntry(SharedTrailNow, "bob", AuditKinds::SignInFailed, "2"),
        SharedEntry(SharedTrailNow, "alice", AuditKinds::ShardCreated, "3"),
        SharedEntry(SharedTrailNow, "alice", AuditKinds::SignIn, "4"),
        SharedEntry(SharedTrailNow, "carol", AuditKinds::SignIn, "5"),
        SharedEntry(SharedTrailNow, "alice", AuditKinds::ShardRevoked, "6"),
        SharedEntry(SharedTrailNow, "Alice", AuditKinds::SignIn, "7"),
    };
    for (const auto& entry : entries) one_.Trail.Append(entry);

    struct Case {
        const char* Name;
        AuditQuery Query;
        std::vector<std::string> Details;
        int64_t Total;
    };
    // Total counts the matches before paging, so it stays 7 even past the end. The paged filter
    // matches "4" and "1"; Offset 1 skips "4" and leaves "1", with a Total of 2.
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
        AuditPage page = one_.Trail.Read(c.Query);
        EXPECT_EQ(SharedDetails(page), c.Details) << c.Name;
        EXPECT_EQ(page.Total, c.Total) << c.Name;
    }
}

// Two appliances append at once, entries of the same millisecond among them;
// the pages walked one after another hold every entry once, newest first.
TEST_F(EtcdAuditTrailTest, EntriesOfTwoAppliancesAtOnceTakeDistinctIdsAndPageInOrder) {
    Appliance two(prefix_);
    constexpr int PerThread = 150;
    std::vector<std::vector<int64_t>> ids(4);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            // Threads 0 and 2 share one trail, 1 and 3 the other, so ids are contested within an
            // appliance and between two. The integer division i / 50 puts 50 entries of each
            // thread on each of three seconds. A thread touches just its own ids[t], and the outer
            // vector no longer grows, so no lock is needed.
            const EtcdAuditTrail& trail = t % 2 == 0 ? one_.Trail : two.Trail;
            for (int i = 0; i < PerThread; ++i) {
                ids[t].push_back(trail.Append(SharedEntry(SharedTrailNow.AddSeconds(i / 50), "w" + std::to_string(t % 2),
                                                          AuditKinds::SignIn)));
            }
        });
    }
    for (auto& worker : workers) worker.join();
    std::set<int64_t> distinct;
    for (const auto& list : ids) {
        distinct.insert(list.begin(), list.end());
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << "each appliance's own ids rise";
    }
    ASSERT_EQ(distinct.size(), 4u * PerThread);

    std::vector<int64_t> paged;
    // 600 entries at 70 a page are eight full pages and one of 40; the read at offset 630 is empty
    // and ends the loop, still reporting the full Total.
    for (int64_t offset = 0;; offset += 70) {
        const AuditPage page = two.Trail.Read({.Offset = offset, .PageSize = 70});
        EXPECT_EQ(page.Total, 4 * PerThread);
        if (page.Entries.empty()) break;
        for (const auto& entry : page.Entries) paged.push_back(entry.Id);
    }
    EXPECT_EQ(paged, std::vector<int64_t>(distinct.rbegin(), distinct.rend()));

    // A filter reads beyond one chunk of entries and still pages from the newest.
    const AuditPage second = one_.Trail.Read({.Actor = "w1", .Offset = 250, .PageSize = 100});
    EXPECT_EQ(second.Total, 2 * PerThread);
    ASSERT_EQ(second.Entries.size(), 50u);
    // Odd threads wrote as "w1", so ids[1] and ids[3] hold the 300 matches. Sorting through
    // reverse iterators puts the largest first, and offset 250 leaves the last 50.
    std::vector<int64_t> mine(ids[1]);
    mine.insert(mine.end(), ids[3].begin(), ids[3].end());
    std::sort(mine.rbegin(), mine.rend());
    EXPECT_EQ(second.Entries.front().Id, mine[250]);
    EXPECT_EQ(second.Entries.back().Id, mine.back());
}

TEST_F(EtcdAuditTrailTest, ATrailNumberedByACounterBeforeGoesOnWithoutWritingTheCounter) {
    PutCountedEntry(1, SharedTrailNow.AddSeconds(-60), "counted 1");
    PutCountedEntry(2, SharedTrailNow.AddSeconds(-30), "counted 2");
    const std::string counter = prefix_ + "audit/last-id";
    // Keeps the revision of this write: if Append touched the counter, the key's ModRevision would
    // differ afterwards.
    const int64_t counted = one_.Etcd.Put({counter, "2"});

    const int64_t id = one_.Trail.Append(SharedEntry(SharedTrailNow, "alice", AuditKinds::SignIn, "new"));
    EXPECT_GE(id, EtcdAuditTrail::FirstIdAt(SharedTrailNow));
    EXPECT_EQ(SharedDetails(one_.Trail.Read({})), (std::vector<std::string>{"new", "counted 2", "counted 1"}));
    const EtcdRange after = one_.Etcd.Range(counter, false);
    ASSERT_EQ(after.Values.size(), 1u);
    EXPECT_EQ(after.Values[0].ModRevision, counted) << "no appliance writes one key for every entry";
}

// A page reads the keys of its own entries only: one unreadable entry further
// down spoils only the page it is on.
TEST_F(EtcdAuditTrailTest, APageReadsOnlyItsOwnEntries) {
    // Id 3 lies below the ids Append gives, so the damaged entry is the oldest, at offset 5 behind
    // the five good ones, and still counts in the Total of 6. From offset 3, two entries stop
    // short of it; three reach it, and the error must name its key.
    one_.Etcd.Put({one_.Trail.EntryKey(3), "not an entry"});
    for (int i = 0; i < 5; ++i) one_.Trail.Append(SharedEntry(SharedTrailNow, "alice", AuditKinds::SignIn, std::to_string(i)));

    const AuditPage first = one_.Trail.Read({.PageSize = 3});
    EXPECT_EQ(SharedDetails(first), (std::vector<std::string>{"4", "3", "2"}));
    EXPECT_EQ(first.Total, 6);
    EXPECT_EQ(SharedDetails(one_.Trail.Read({.Offset = 3, .PageSize = 2})), (std::vector<std::string>{"1", "0"}));
    try {
        one_.Trail.Read({.Offset = 3, .PageSize = 3});
        ADD_FAILURE() << "the page with the unreadable entry read";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(one_.Trail.EntryKey(3)), std::string::npos) << error.what();
    }
}

TEST_F(EtcdAuditTrailTest, RetentionRemovesOnlyEntriesOlderThanTheCutoffCountedOnesAmongThem) {
    const UtcTime cutoff = SharedTrailNow.AddSeconds(-90 * 86400.0);
    // Both ids are lower than those Append gives, so the ids cannot show which of the two has
    // expired; the stored time has to decide.
    PutCountedEntry(1, cutoff.AddSeconds(-1), "counted, expired");
    PutCountedEntry(2, cutoff.AddSeconds(1), "counted, kept");
    // More than one chunk read and one transaction of deletions take.
    for (int i = 0; i < 620; ++i) {
        one_.Trail.Append(SharedEntry(cutoff.AddSeconds(-86400.0 + i), "alice", AuditKinds::SignIn, "expired"));
    }
    one_.Trail.Append(SharedEntry(cutoff.AddSeconds(-1), "alice", AuditKinds::SignIn, "just over"));
    one_.Trail.Append(SharedEntry(cutoff.AddSeconds(1), "alice", AuditKinds::SignIn, "just under"));
    one_.Trail.Append(SharedEntry(SharedTrailNow, "alice", AuditKinds::SignIn, "now"));

    // One counted entry, the 620 of the loop, which end well before the cutoff, and the one just
    // over make 622. The second call finds nothing left to remove.
    EXPECT_EQ(one_.Trail.RemoveOlderThan(cutoff), 622);
    EXPECT_EQ(SharedDetails(one_.Trail.Read({})), (std::vector<std::string>{"now", "just under", "counted, kept"}));
    EXPECT_EQ(one_.Trail.RemoveOlderThan(cutoff), 0);
}

}  // namespace
}  // namespace quorvel
