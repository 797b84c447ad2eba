#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <string>

#include "core/UtcTime.h"
#include "web/HttpContext.h"
#include "web/RequestBinder.h"
#include "web/RouteTable.h"
#include "web/SessionProtector.h"
#include "web/StaticFiles.h"
#include "web/WebResponse.h"

namespace quorvel {

// Where a request came from, as its connection knows it.
struct RequestOrigin {
    boost::asio::ip::address Remote;
    bool Https = false;
};

// From one parsed request to its answer, with no socket: the session from
// the cookie, the route and its access rule, the handler or a public page,
// session renewal, and the headers every answer carries.
class Dispatcher {
public:
    using Request = HttpContext::Request;

    // `pagesRoot` must exist; `debugLog` puts binding failures on the console.
    Dispatcher(RouteTable routes, std::string sessionKey, const std::filesystem::path& pagesRoot, bool debugLog);

    const SessionProtector& Sessions() const { return sessions_; }

    // Never throws for a handler's failure: that is 500, empty, with a console line.
    boost::asio::awaitable<WebResponse> DispatchAsync(const Request& request, RequestOrigin origin, UtcTime now) const;

    // Where a refused request is sent: to sign in, or told it lacks the role.
    static constexpr std::string_view LoginPath = "/login.html";
    static constexpr std::string_view AccessDeniedPath = "/Account/AccessDenied";

private:
    WebResponse Refuse(const Request& request, const RouteTable::Route& route, bool https, bool signedIn) const;
    static void AddCommonHeaders(WebResponse& response, bool cacheable, UtcTime now);

    SessionProtector sessions_;
    RequestBinder binder_;
    StaticFiles pages_;
    RouteTable routes_;
};

}  // namespace quorvel
