/*
 * Checks the metrics text from the inside out: the escaping of single strings, then whole lines
 * from Family and Sample, then a histogram whose snapshot from Read is handed to Histogram for
 * writing. One PrometheusText gathers what is written to it, so Text() returns the lines in call
 * order. The last test has many threads add to one counter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/LatencyHistogram.h"
#include "core/PrometheusText.h"
#include "core/StripedCounter.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(PrometheusTextTest, LabelValuesAndHelpAreEscapedAsTheFormatRequires) {
    struct Case {
        std::string Raw, Label, Help;
    };
    // The two escapes differ in the quote: a label value stands between quotes and must escape it,
    // a help text runs to the end of its line and keeps it. The explicit length 3 keeps the NUL,
    // which would otherwise end the string.
    const std::vector<Case> cases{
        {"plain", "plain", "plain"},
        {R"(a"b)", R"(a\"b)", R"(a"b)"},
        {R"(a\b)", R"(a\\b)", R"(a\\b)"},
        {"a\nb", R"(a\nb)", R"(a\nb)"},
        {"\\\"\n", R"(\\\"\n)", R"(\\")" "\\n"},
        {"ünï", "ünï", "ünï"},
        // Control bytes of a label value become U+FFFD; help texts are the appliance's own.
        {std::string("a\0b", 3), "a\uFFFDb", std::string("a\0b", 3)},
        {"\t\r\x1b[2J\x7f", "\uFFFD\uFFFD\uFFFD[2J\uFFFD", "\t\r\x1b[2J\x7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Raw);
        EXPECT_EQ(PrometheusText::EscapeLabelValue(c.Raw), c.Label);
        EXPECT_EQ(PrometheusText::EscapeHelp(c.Raw), c.Help);
    }
}

TEST(PrometheusTextTest, WritesFamiliesAndSamples) {
    PrometheusText text;
    text.Family("x_total", "counter", "Things.\nMore");
    text.Sample("x_total", {{"shard", "a\"b"}, {"outcome", "ok"}}, uint64_t{3});
    // An empty label list writes no braces at all.
    text.Sample("x_total", {}, 0.25);
    EXPECT_EQ(text.Text(),
              "# HELP x_total Things.\\nMore\n"
              "# TYPE x_total counter\n"
              "x_total{shard=\"a\\\"b\",outcome=\"ok\"} 3\n"
              "x_total 0.25\n");
}

TEST(PrometheusTextTest, HistogramBucketsAreCumulativeWithSumAndCount) {
    LatencyHistogram histogram;
    histogram.Observe(3ms);     // first bucket
    histogram.Observe(10ms);    // exactly on a bound: that bucket
    histogram.Observe(700ms);   // the 1 s bucket
    histogram.Observe(30s);     // only +Inf
    const auto snapshot = histogram.Read();
    EXPECT_EQ(snapshot.Count, 4u);
    // 0.003 + 0.010 + 0.700 + 30 seconds; the tolerance allows for floating-point rounding.
    EXPECT_NEAR(snapshot.SumSeconds, 30.713, 1e-6);
    // The extra entry is +Inf. This must stop the test on failure, since the fixed indexes below
    // would read past a shorter vector.
    ASSERT_EQ(snapshot.Cumulative.size(), LatencyHistogram::Bounds.size() + 1);
    EXPECT_EQ(snapshot.Cumulative[0], 1u);  // le 0.005
    EXPECT_EQ(snapshot.Cumulative[1], 2u);  // le 0.01
    EXPECT_EQ(snapshot.Cumulative[6], 2u);  // le 0.5
    EXPECT_EQ(snapshot.Cumulative[7], 3u);  // le 1
    EXPECT_EQ(snapshot.Cumulative[10], 3u); // le 10
    EXPECT_EQ(snapshot.Cumulative[11], 4u); // +Inf

    PrometheusText text;
    text.Histogram("d_seconds", "D.", snapshot);
    EXPECT_NE(text.Text().find("d_seconds_bucket{le=\"0.01\"} 2\n"), std::string::npos) << text.Text();
    EXPECT_NE(text.Text().find("d_seconds_bucket{le=\"+Inf\"} 4\n"), std::string::npos);
    EXPECT_NE(text.Text().find("d_seconds_count 4\n"), std::string::npos);
}

TEST(StripedCounterTest, SumsWhatEveryThreadAdded) {
    StripedCounter counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < 10'000; ++i) counter.Add();
        });
    }
    // The total is exact only once the adding threads have ended: 12 times 10,000, and 5 more from
    // this thread.
    for (auto& thread : threads) thread.join();
    counter.Add(5);
    EXPECT_EQ(counter.Total(), 120'005u);
}

}  // namespace
}  // namespace quorvel
