/*
 * Sends six lines through one throttled line on a hand-set clock and checks which of them reach
 * the console.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/Console.h"
#include "core/ThrottledLine.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(ThrottledLineTest, AFloodGetsOneLinePerIntervalAndTheNextTellsHowManyWereHeldBack) {
    Console::Capture capture;
    std::chrono::steady_clock::time_point now{};
    ThrottledLine line(10s, [&now] { return now; });
    struct Step {
        std::chrono::seconds At;
        std::string Line;
    };
    // "first" opens the interval, so 1s and 9s are held back. At 10s a full interval has passed,
    // so "fourth" goes out and reports 2. The count then starts again: 15s is held back, and 40s
    // reports 1.
    const std::vector<Step> steps{{0s, "first"}, {1s, "second"}, {9s, "third"}, {10s, "fourth"},
                                  {15s, "fifth"}, {40s, "sixth"}};
    for (const Step& step : steps) {
        now = std::chrono::steady_clock::time_point{} + step.At;
        line.Write(step.Line);
    }
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   "first",
                                   "fourth (2 more like it not written since the last)",
                                   "sixth (1 more like it not written since the last)",
                               }));
}

}  // namespace
}  // namespace quorvel
