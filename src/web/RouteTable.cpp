#include "web/RouteTable.h"

#include <stdexcept>

#include "core/Text.h"
#include "web/StaticFiles.h"

namespace quorvel {

namespace {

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

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoded, except that an encoded "/" stays as sent (it was never a
// separator); a malformed escape stays as it is. Invalid UTF-8 becomes U+FFFD.
std::string DecodeRouteValue(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size()) {
            int high = HexValue(segment[i + 1]);
            int low = HexValue(segment[i + 2]);
            if (high >= 0 && low >= 0 && high * 16 + low != '/') {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += segment[i];
    }
    return Text::DecodeUtf8Lenient(out);
}

}  // namespace

void RouteTable::Add(boost::beast::http::verb method, std::string_view pattern, AccessRule access,
                     RouteHandler handler) {
    if (!pattern.starts_with('/')) throw std::invalid_argument("A route pattern starts with '/': " + std::string(pattern));
    Route route{method, std::string(pattern), access, std::move(handler), {}};
    for (auto segment : SplitPath(pattern)) route.Segments.emplace_back(segment);
    for (const auto& existing : routes_) {
        if (existing.Method == method && Text::EqualsIgnoreCase(existing.Pattern, pattern)) {
            throw std::invalid_argument("The route is mapped twice: " + std::string(pattern));
        }
    }
    routes_.push_back(std::move(route));
}

bool RouteTable::MatchPath(const Route& route, const std::vector<std::string_view>& segments,
                           HttpContext::RouteValues* values) {
    if (route.Segments.size() != segments.size()) return false;
    HttpContext::RouteValues found;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string& expected = route.Segments[i];
        if (segments[i].empty()) return false;
        if (IsParameter(expected)) {
            found.emplace_back(expected.substr(1, expected.size() - 2), DecodeRouteValue(segments[i]));
        } else {
            auto decoded = DecodePathSegment(segments[i]);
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
            match.MethodNotAllowed = true;
        }
    }
    return match;
}

}  // namespace quorvel
