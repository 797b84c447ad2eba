#pragma once

#include <boost/beast/http/verb.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "web/HttpContext.h"

namespace quorvel {

// Who may use a route.
enum class AccessRule {
    Public,
    SignedIn,    // a valid session of any role
    SuperAdmin,  // a valid session whose role is exactly "SuperAdmin"
};

// How a request that does not meet a route's access rule is refused.
enum class RefusalStyle {
    // 302 to the sign-in page (no session) or the access-denied page (no
    // role); 401 or 403 instead when the request says it comes from a script
    // (X-Requested-With: XMLHttpRequest, as a header or a query parameter).
    RedirectUnlessScripted,
    // Always 401 or 403, empty, with the page's address in Location: for
    // routes that only page scripts call.
    Status,
};

// What a route demands of a request before its handler runs.
struct RoutePolicy {
    AccessRule Access = AccessRule::Public;
    RefusalStyle Refusal = RefusalStyle::RedirectUnlessScripted;
};

// The routes of the host, matched by method and path. Literal segments
// compare ignoring letter case; "{name}" takes one non-empty segment, whose
// percent-decoded text becomes the route value. One trailing "/" is allowed.
class RouteTable {
public:
    struct Route {
        boost::beast::http::verb Method;
        std::string Pattern;
        RoutePolicy Policy;
        RouteHandler Handler;
        std::vector<std::string> Segments;  // "{name}" for a parameter
    };

    struct Match {
        const Route* Found = nullptr;  // none: see MethodNotAllowed
        // The path matches a route under another method.
        bool MethodNotAllowed = false;
        HttpContext::RouteValues Values;
    };

    // Throws std::invalid_argument for a pattern that is not "/..." or repeats a method and pattern.
    void Add(boost::beast::http::verb method, std::string_view pattern, RoutePolicy policy, RouteHandler handler);
    void MapGet(std::string_view pattern, RoutePolicy policy, RouteHandler handler);
    void MapPost(std::string_view pattern, RoutePolicy policy, RouteHandler handler);
    void MapDelete(std::string_view pattern, RoutePolicy policy, RouteHandler handler);
    Match Find(boost::beast::http::verb method, std::string_view rawPath) const;
    const std::vector<Route>& Routes() const { return routes_; }

private:
    static bool MatchPath(const Route& route, const std::vector<std::string_view>& segments,
                          HttpContext::RouteValues* values);

    std::vector<Route> routes_;
};

}  // namespace quorvel
