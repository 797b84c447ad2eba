#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/UtcTime.h"

namespace quorvel {

// How a percent-encoded text is decoded; each part of a request has its own rule.
enum class PercentPolicy {
    // A query's names and values: "+" is a blank; a malformed escape stays as sent.
    Query,
    // A route value, decoded once after the path was split, so that an encoded
    // "/" is part of the value (ids with "/" exist in older key stores); a
    // malformed escape stays as sent; invalid UTF-8 becomes U+FFFD.
    RouteValue,
    // A path segment that names a file or a literal route segment: a malformed
    // escape, or one that decodes to "/", "\" or NUL, refuses the segment.
    PathSegment,
};

// The text forms of HTTP the web host reads and writes.
class HttpText {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // None only when `policy` refuses the text.
    static std::optional<std::string> PercentDecode(std::string_view text, PercentPolicy policy);
    // Everything but unreserved characters as %XX, as a query value needs it.
    static std::string EscapeDataString(std::string_view text);

    // Whether the target's query has `name` (letter case ignored) with exactly `value`.
    static bool QueryHas(std::string_view target, std::string_view name, std::string_view value);
    // The values of every cookie called `name`, in the order sent, at most `limit`.
    static std::vector<std::string_view> FindCookies(const Request& request, std::string_view name, std::size_t limit);
    // The Date header's form: "Sun, 06 Nov 1994 08:49:37 GMT".
    static std::string HttpDate(UtcTime time);
};

}  // namespace quorvel
