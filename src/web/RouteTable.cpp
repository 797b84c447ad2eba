/*
 * Keeps routes in the order they were added and finds the one for a request by a linear scan. Add
 * splits each pattern once; Find splits the request path the same way and compares segment by
 * segment, decoding percent escapes only after the split, so an encoded slash adds no segment. A
 * match points into the table's vector, so a route added later can leave it dangling.
 */
#include "web/RouteTable.h"

#include <stdexcept>

#include "core/Text.h"
#include "web/HttpText.h"

namespace quorvel {

namespace {

// "{}" has no name and therefore counts as literal text.
bool IsParameter(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// "/a/b/" -> {"a", "b"}; "/" -> {}. Empty inner segments stay, so they match nothing.
std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty()) return segments;
    while (true) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

}  // namespace

void RouteTable::Add(boost::beast::http::verb method, std::string_view pattern, RoutePolicy policy,
                     RouteHandler handler) {
    if (!pattern.starts_with('/')) throw std::invalid_argument("A route pattern starts with '/': " + std::string(pattern));
    Route route{method, std::string(pattern), policy, std::move(handler), {}};
    for (auto segment : SplitPath(pattern)) route.Segments.emplace_back(segment);
    // Patterns are compared as text, so "/a/{x}" and "/a/{y}" are both accepted, and Find then
    // returns the one added first.
    for (const auto& existing : routes_) {
        if (existing.Method == method && Text::EqualsIgnoreCase(existing.Pattern, pattern)) {
            throw std::invalid_argument("The route is mapped twice: " + std::string(pattern));
        }
    }
    routes_.push_back(std::move(route));
}

void RouteTable::MapGet(std::string_view pattern, RoutePolicy policy, RouteHandler handler) {
    Add(boost::beast::http::verb::get, pattern, policy, std::move(handler));
}
void RouteTable::MapPost(std::string_view pattern, RoutePolicy policy, RouteHandler handler) {
    Add(boost::beast::http::verb::post, pattern, policy, std::move(handler));
}
void RouteTable::MapDelete(std::string_view pattern, RoutePolicy policy, RouteHandler handler) {
    Add(boost::beast::http::verb::delete_, pattern, policy, std::move(handler));
}

bool RouteTable::MatchPath(const Route& route, const std::vector<std::string_view>& segments,
                           HttpContext::RouteValues* values) {
    if (route.Segments.size() != segments.size()) return false;
    // Collected apart, so a route that fails at a later segment leaves the caller's values
    // untouched.
    HttpContext::RouteValues found;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string& expected = route.Segments[i];
        if (segments[i].empty()) return false;
        if (IsParameter(expected)) {
            found.emplace_back(expected.substr(1, expected.size() - 2), *HttpText::PercentDecode(segments[i], PercentPolicy::RouteValue));
        } else {
            auto decoded = HttpText::PercentDecode(segments[i], PercentPolicy::PathSegment);
            // A segment that cannot be decoded is a mismatch here, not an error.
            if (!decoded || !Text::EqualsIgnoreCase(*decoded, expected)) return false;
        }
    }
    if (values) *values = std::move(found);
    return true;
}

RouteTable::Match RouteTable::Find(boost::beast::http::verb method, std::string_view rawPath) const {
    Match match;
    auto segments = SplitPath(rawPath);
    for (const auto& route : routes_) {
        if (route.Method == method) {
            if (MatchPath(route, segments, &match.Values)) {
                match.Found = &route;
                match.MethodNotAllowed = false;
                return match;
            }
        } else if (!match.MethodNotAllowed && MatchPath(route, segments, nullptr)) {
            // Provisional: a later route may still match with the right method, which clears the
            // flag. Once it is set, further routes of other methods need no comparing.
            match.MethodNotAllowed = true;
        }
    }
    return match;
}

}  // namespace quorvel
