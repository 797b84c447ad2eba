#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/LatencyHistogram.h"

namespace quorvel {

// Writes the Prometheus text exposition format, version 0.0.4.
class PrometheusText {
public:
    static constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";
    using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

    // The HELP and TYPE lines; every sample of the family follows it.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, const Labels& labels, uint64_t value);
    void Sample(std::string_view name, const Labels& labels, double value);
    // A whole histogram family: its buckets, sum and count.
    void Histogram(std::string_view name, std::string_view help, const LatencyHistogram::Snapshot& histogram);

    const std::string& Text() const { return text_; }

    static std::string EscapeLabelValue(std::string_view value);
    static std::string EscapeHelp(std::string_view help);

private:
    void SampleStart(std::string_view name, const Labels& labels);

    std::string text_;
};

}  // namespace quorvel
