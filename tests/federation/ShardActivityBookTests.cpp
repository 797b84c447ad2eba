/*
 * Exercises the record kept per shard of its queries, heartbeats and paced logins, and the book
 * that hands out such records by shard id. One test fills a book with room for two to pin down
 * which ids share a record. The others feed in events and read them back two ways, as running
 * totals and as per-minute series. Both views must agree, so the series are summed over their
 * newest slots and compared with the same counts.
 */
#include <gtest/gtest.h>

#include "federation/ShardActivityBook.h"

namespace quorvel {
namespace {

TEST(ShardActivityBookTest, IdsDifferingInLetterCaseShareOneRecordUpToTheCap) {
    ShardActivityBook book(2);
    const auto alpha = book.For("Alpha");
    // Stops the test here, because the record is dereferenced a few lines below.
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(book.For("ALPHA"), alpha);
    EXPECT_EQ(book.Find("alpha"), alpha);
    // The record keeps the spelling that created it, although two other spellings have looked it
    // up since.
    EXPECT_EQ(alpha->ShardId(), "Alpha");
    ASSERT_NE(book.For("beta"), nullptr);
    EXPECT_EQ(book.For("gamma"), nullptr) << "a full book takes no new id";
    EXPECT_EQ(book.Find("gamma"), nullptr);
    EXPECT_EQ(book.For("alpha"), alpha) << "known ids still answer when full";
    EXPECT_EQ(book.All().size(), 2u);
}

TEST(ShardActivityTest, CountsOutcomesApartAndKeepsTheLastOfEach) {
    ShardActivity activity("alpha");
    using Outcome = ShardActivity::QueryOutcome;
    activity.RecordQuery({UtcTime{1}, Outcome::Accepted, "", std::chrono::microseconds(10)});
    activity.RecordQuery({UtcTime{2}, Outcome::Refused, "0x82 reason 3", std::chrono::microseconds(20)});
    activity.RecordQuery({UtcTime{3}, Outcome::Refused, "0x82 reason 3", std::chrono::microseconds(30)});
    activity.RecordQuery({UtcTime{4}, Outcome::Failed, "connecting: refused", std::chrono::microseconds(40)});
    activity.RecordHeartbeat({UtcTime{5}, 12, 40});
    activity.RecordRefusal({UtcTime{6}, "Unauthorized: bad", "10.0.0.1:5000"});
    activity.RecordRefusal({UtcTime{7}, "Unauthorized: worse", "10.0.0.2:5000"});
    for (int i = 0; i < 3; ++i) activity.RecordPaced();

    const auto snapshot = activity.Read();
    EXPECT_EQ(snapshot.QueriesAccepted, 1u);
    EXPECT_EQ(snapshot.QueriesRefused, 2u);
    EXPECT_EQ(snapshot.QueriesFailed, 1u);
    EXPECT_EQ(snapshot.HeartbeatsAccepted, 1u);
    EXPECT_EQ(snapshot.HeartbeatsRefused, 2u);
    EXPECT_EQ(snapshot.LoginsPaced, 3u);
    // Asserted, not expected: the value is dereferenced right after, as are the two heartbeats
    // below.
    ASSERT_TRUE(snapshot.LastQuery);
    // The latest query is kept whatever its outcome, so the failed one has replaced the refusals
    // before it.
    EXPECT_EQ(snapshot.LastQuery->Outcome, Outcome::Failed);
    EXPECT_EQ(snapshot.LastQuery->Detail, "connecting: refused");
    EXPECT_EQ(snapshot.LastQuery->Duration, std::chrono::microseconds(40));
    ASSERT_TRUE(snapshot.LastRefusedHeartbeat);
    EXPECT_EQ(snapshot.LastRefusedHeartbeat->Reason, "Unauthorized: worse");
    EXPECT_EQ(snapshot.LastRefusedHeartbeat->Sender, "10.0.0.2:5000");
    ASSERT_TRUE(snapshot.LastHeartbeat);
    EXPECT_EQ(snapshot.LastHeartbeat->CurrentPlayers, 40);
    EXPECT_EQ(snapshot.LastHeartbeat->LoadPercent, 12);

    // The same events by minute: this one, or the one before if it just turned.
    const auto perMinute = activity.PerMinute(ShardActivity::PerMinuteCounts::CurrentMinute());
    // In the order of the six counters checked above: queries accepted, refused and failed,
    // heartbeats accepted and refused, logins paced.
    const std::array<uint64_t, ShardActivity::SeriesCount> totals{1, 2, 1, 1, 2, 3};
    for (std::size_t series = 0; series < totals.size(); ++series) {
        const auto& counts = perMinute[series];
        // One slot for each minute of a day, 1440 in all. The next line indexes from the end, so a
        // wrong size must stop the test.
        ASSERT_EQ(counts.size(), 24u * 60u);
        EXPECT_EQ(counts[counts.size() - 1] + counts[counts.size() - 2], totals[series]) << "series " << series;
    }
}

TEST(ShardActivityBookTest, CountsEveryIdsHeartbeatsByMinute) {
    ShardActivityBook book;
    book.CountHeartbeat(true);
    book.CountHeartbeat(false);
    book.CountHeartbeat(false);
    EXPECT_EQ(book.HeartbeatsAccepted(), 1u);
    EXPECT_EQ(book.HeartbeatsRefused(), 2u);
    const auto perMinute = book.PerMinute(ShardActivityBook::PerMinuteCounts::CurrentMinute());
    // Adds the newest two slots, so a minute that turns between counting and reading does not lose
    // the events.
    const auto lastTwo = [](const std::vector<uint64_t>& counts) { return counts.back() + counts[counts.size() - 2]; };
    EXPECT_EQ(lastTwo(perMinute[ShardActivityBook::HeartbeatsAcceptedSeries]), 1u);
    EXPECT_EQ(lastTwo(perMinute[ShardActivityBook::HeartbeatsRefusedSeries]), 2u);
}

}  // namespace
}  // namespace quorvel
