/*
 * Checks that points in time survive a round trip through the ISO 8601 form and the store form,
 * that malformed text is refused, and that the clock can be replaced for a while. A table of cases
 * formats each value both ways and parses both strings back. The two forms differ in the separator
 * and the closing Z, and share the rule for fractions.
 */
#include <gtest/gtest.h>

#include "core/UtcTime.h"

namespace quorvel {
namespace {

struct TimeCase {
    const char* name;
    UtcTime time;
    const char* iso;
    const char* store;
};

class TimeFormatTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeFormatTest, FormatsAndParsesBack) {
    const TimeCase& c = GetParam();
    EXPECT_EQ(FormatIso8601Utc(c.time), c.iso);
    EXPECT_EQ(FormatStoreTime(c.time), c.store);
    // A failed parse yields an empty optional, which compares unequal to the time, so it fails
    // here without being dereferenced.
    ASSERT_EQ(ParseIso8601Utc(c.iso), c.time);
    ASSERT_EQ(ParseStoreTime(c.store), c.time);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TimeFormatTest,
    ::testing::Values(
        TimeCase{"TicksToTheLastDigit", MakeUtcTime(2025, 3, 14, 9, 26, 53, 5897932), "2025-03-14T09:26:53.5897932Z",
                 "2025-03-14 09:26:53.5897932"},
        TimeCase{"HalfSecondTrimsTrailingZeros", MakeUtcTime(2025, 3, 7, 18, 4, 9, 5000000), "2025-03-07T18:04:09.5Z",
                 "2025-03-07 18:04:09.5"},
        TimeCase{"WholeSecondHasNoFraction", MakeUtcTime(2025, 3, 7, 18, 4, 9), "2025-03-07T18:04:09Z",
                 "2025-03-07 18:04:09"},
        TimeCase{"LeapDayOneTick", MakeUtcTime(2024, 2, 29, 23, 59, 59, 1), "2024-02-29T23:59:59.0000001Z",
                 "2024-02-29 23:59:59.0000001"},
        TimeCase{"UnixEpoch", UtcTime{0}, "1970-01-01T00:00:00Z", "1970-01-01 00:00:00"},
        TimeCase{"BeforeTheEpoch", MakeUtcTime(1969, 12, 31, 23, 59, 59, 9000000), "1969-12-31T23:59:59.9Z",
                 "1969-12-31 23:59:59.9"},
        TimeCase{"LastTickOfYear9999", MakeUtcTime(9999, 12, 31, 23, 59, 59, 9999999), "9999-12-31T23:59:59.9999999Z",
                 "9999-12-31 23:59:59.9999999"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(TimeParseTest, RejectsAnythingButTheStrictForm) {
    // Most entries break one rule of an otherwise good string: no Z, a dot without digits, eight
    // fraction digits, 30 February, hour 24, an offset instead of Z, or a blank in front.
    for (const char* bad : {"", "2025-03-14T09:26:53", "2025-03-14 09:26:53Z", "2025-03-14T09:26:53.Z",
                            "2025-03-14T09:26:53.12345678Z", "2025-02-30T00:00:00Z", "2025-13-01T00:00:00Z",
                            "2025-03-14T24:00:00Z", "2025-03-14T09:60:00Z", "2025-03-14T09:26:53+00:00",
                            "2025-3-14T09:26:53Z", " 2025-03-14T09:26:53Z", "2025-03-14T09:26:53Zx",
                            "2025-03-14t09:26:53z"}) {
        EXPECT_FALSE(ParseIso8601Utc(bad).has_value()) << bad;
    }
    for (const char* bad : {"", "2025-03-07T18:04:09", "2025-03-07 18:04:09Z", "2025-03-07 18:04", "x"}) {
        EXPECT_FALSE(ParseStoreTime(bad).has_value()) << bad;
    }
}

TEST(TimeParseTest, ShortFractionsMeanTenthsNotTicks) {
    // The digits are filled up on the right to seven: ".5" is read as 5000000 ticks and ".0500" as
    // 0500000. Reading them as a plain number would give 5 and 500.
    EXPECT_EQ(ParseIso8601Utc("2025-03-14T09:26:53.5Z")->Ticks - MakeUtcTime(2025, 3, 14, 9, 26, 53).Ticks,
              5'000'000);
    EXPECT_EQ(ParseIso8601Utc("2025-03-14T09:26:53.0500Z")->Ticks - MakeUtcTime(2025, 3, 14, 9, 26, 53).Ticks,
              500'000);
}

TEST(UtcClockTest, OverrideReplacesTheClockForItsLifetime) {
    UtcTime fixed = MakeUtcTime(2030, 1, 1, 0, 0, 0);
    {
        ManualClock clock(fixed);
        // The lambda refers to the clock by reference, so the override is declared after it and is
        // destroyed first.
        UtcClock::Override use([&] { return clock.Now(); });
        EXPECT_EQ(UtcClock::Now(), fixed);
        clock.Advance(150.5);
        EXPECT_DOUBLE_EQ(UtcClock::Now().SecondsSince(fixed), 150.5);
    }
    // The real clock is back once the block ends. The two bounds hold only while the machine's
    // date lies between the start of 2020 and the start of 2030.
    EXPECT_GT(UtcClock::Now(), MakeUtcTime(2020, 1, 1, 0, 0, 0));
    EXPECT_LT(UtcClock::Now(), fixed);
}

}  // namespace
}  // namespace quorvel
