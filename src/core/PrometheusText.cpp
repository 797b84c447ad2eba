/*
 * Builds a metrics page by appending to one string, text_, which nothing here clears or reorders,
 * so the page keeps the order of the calls. Family writes the lines that open a family and the
 * samples follow; Histogram does both for a whole histogram. Both Sample overloads let SampleStart
 * write the name and labels, then add the value and the newline. Label values and help texts are
 * escaped, while names and types go in as given.
 */
#include "core/PrometheusText.h"

#include <array>
#include <charconv>
#include <cmath>

namespace quorvel {

namespace {

// The format spells non-finite values its own way, so they never reach to_chars. Other values get
// the shortest digits that read back as the same double, whatever the locale: 0.1 gives "0.1". At
// most 24 characters come out, so the buffer cannot run short.
std::string DoubleText(double value) {
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value)) return "NaN";
    std::array<char, 32> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    return std::string(buffer.data(), end);
}

}  // namespace

// Bytes of multi-byte UTF-8 characters pass unchanged. That needs the cast to unsigned char below:
// where char is signed they would be negative, and so count as below 0x20.
std::string PrometheusText::EscapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
            // Ids come from outside: a NUL or a terminal control byte would
            // end or garble the line in many a reader of this text.
            escaped += "\xEF\xBF\xBD";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Quotes stay as they are, since a help text is not quoted.
std::string PrometheusText::EscapeHelp(std::string_view help) {
    std::string escaped;
    escaped.reserve(help.size());
    for (const char c : help) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void PrometheusText::Family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Leaves the line open for the caller's value; without labels there are no braces either.
void PrometheusText::SampleStart(std::string_view name, const Labels& labels) {
    text_.append(name);
    if (labels.empty()) return;
    text_ += '{';
    bool first = true;
    for (const auto& [label, value] : labels) {
        if (!first) text_ += ',';
        first = false;
        text_.append(label).append("=\"").append(EscapeLabelValue(value)).append("\"");
    }
    text_ += '}';
}

void PrometheusText::Sample(std::string_view name, const Labels& labels, uint64_t value) {
    SampleStart(name, labels);
    text_.append(" ").append(std::to_string(value)).append("\n");
}

void PrometheusText::Sample(std::string_view name, const Labels& labels, double value) {
    SampleStart(name, labels);
    text_.append(" ").append(DoubleText(value)).append("\n");
}

void PrometheusText::Histogram(std::string_view name, std::string_view help,
                               const LatencyHistogram::Snapshot& histogram) {
    Family(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    // An index past the last bound is the catch-all bucket, "+Inf". The counts are written as they
    // stand, not summed here. `bound` is a named local because Labels holds only views.
    for (std::size_t i = 0; i < histogram.Cumulative.size(); ++i) {
        const std::string bound = i < LatencyHistogram::Bounds.size() ? DoubleText(LatencyHistogram::Bounds[i]) : "+Inf";
        Sample(bucket, {{"le", bound}}, histogram.Cumulative[i]);
    }
    Sample(std::string(name) + "_sum", {}, histogram.SumSeconds);
    Sample(std::string(name) + "_count", {}, histogram.Count);
}

}  // namespace quorvel
