/*
 * Decodes and searches the text parts of a request and formats text for answers. PercentDecode
 * makes a single pass under one of three policies, and QueryHas relies on the Query policy never
 * refusing. FindCookies hands out views instead of copies, so its results depend on the request
 * they came from. Nothing here keeps state between calls.
 */
#include "web/HttpText.h"

#include <boost/beast/http/field.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <ctime>

#include "core/Text.h"

namespace quorvel {

namespace http = boost::beast::http;

namespace {

// The -1 lies outside the digit values 0 to 15, which lets EscapedByte tell a bad character from a
// zero.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of the escape at `text[at]` ("%XX"); none when it is not one.
std::optional<char> EscapedByte(std::string_view text, size_t at) {
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 gives none. "%2F" gives
    // 2 * 16 + 15 = 47, a "/".
    if (at + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[at + 1]);
    const int low = HexValue(text[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<char>(high * 16 + low);
}

}  // namespace

std::optional<std::string> HttpText::PercentDecode(std::string_view text, PercentPolicy policy) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && policy == PercentPolicy::Query) {
            c = ' ';
        } else if (c == '%') {
            auto escaped = EscapedByte(text, i);
            if (!escaped && policy == PercentPolicy::PathSegment) return std::nullopt;
            if (escaped) {
                c = *escaped;
                // Decoded bytes are not scanned again, so "%252F" ends as "%2F".
                i += 2;
            }
        }
        // Tested after decoding, so a raw "/" and an escaped one are refused alike.
        if (policy == PercentPolicy::PathSegment && (c == '/' || c == '\\' || c == '\0')) return std::nullopt;
        out += c;
    }
    // Runs on the whole result, since one character can span several escapes, as "%C3%A9" does.
    if (policy == PercentPolicy::RouteValue) return Text::DecodeUtf8Lenient(out);
    return out;
}

std::string HttpText::EscapeDataString(std::string_view text) {
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

bool HttpText::QueryHas(std::string_view target, std::string_view name, std::string_view value) {
    auto question = target.find('?');
    if (question == std::string_view::npos) return false;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto equals = pair.find('=');
        // Names and values are split before decoding, so an escaped "&" or "=" stays part of its
        // text. A pair without "=" never matches, not even an empty value.
        if (equals != std::string_view::npos &&
            Text::EqualsIgnoreCase(*PercentDecode(pair.substr(0, equals), PercentPolicy::Query), name) &&
            *PercentDecode(pair.substr(equals + 1), PercentPolicy::Query) == value) {
            return true;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

std::vector<std::string_view> HttpText::FindCookies(const Request& request, std::string_view name,
                                                     std::size_t limit) {
    std::vector<std::string_view> values;
    auto [first, last] = request.equal_range(http::field::cookie);
    // The limit holds across several Cookie headers; the request must outlive the returned views.
    for (auto it = first; it != last && values.size() < limit; ++it) {
        std::string_view cookies = it->value();
        while (!cookies.empty() && values.size() < limit) {
            auto semicolon = cookies.find(';');
            std::string_view pair = Text::Trim(cookies.substr(0, semicolon));
            auto equals = pair.find('=');
            if (equals != std::string_view::npos && Text::Trim(pair.substr(0, equals)) == name) {
                values.push_back(Text::Trim(pair.substr(equals + 1)));
            }
            if (semicolon == std::string_view::npos) break;
            cookies.remove_prefix(semicolon + 1);
        }
    }
    return values;
}

std::string HttpText::HttpDate(UtcTime time) {
    // Whole seconds only: the fraction is cut off.
    std::time_t seconds = static_cast<std::time_t>(time.Ticks / UtcTime::TicksPerSecond);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

}  // namespace quorvel
