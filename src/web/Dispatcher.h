#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "core/HostCheck.h"
#include "core/UtcTime.h"
#include "web/HttpContext.h"
#include "web/RequestBinder.h"
#include "web/RouteTable.h"
#include "web/SessionGate.h"
#include "web/StaticFiles.h"
#include "web/WebResponse.h"

namespace quorvel {

// Where a request came from, as its connection knows it.
struct RequestOrigin {
    boost::asio::ip::address Remote;
    bool Https = false;
    // The address the client reached, which its Host may name.
    boost::asio::ip::address Local{};
};

// From one parsed request to its answer, with no socket: the session from
// the cookie, the route and its access rule, the handler or a public page,
// session renewal, and the headers every answer carries.
class Dispatcher {
public:
    using Request = HttpContext::Request;

    // `pagesRoot` must exist; `debugLog` puts binding failures on the console;
    // `accounts` is what every session is checked against; `strictTransportSecurity`
    // tells browsers to come back only over https; with `hosts`, a request
    // whose Host it does not admit gets 421.
    Dispatcher(RouteTable routes, std::string sessionKey, const ISessionAccounts& accounts,
               double sessionAbsoluteLifetimeSeconds, const std::filesystem::path& pagesRoot, bool debugLog,
               bool strictTransportSecurity = true, EndedSessionStore* endedSessions = nullptr,
               std::optional<HostCheck> hosts = std::nullopt);

    const SessionGate& Sessions() const { return sessions_; }

    // Never throws for a handler's failure: that is 500, empty, with a console line.
    boost::asio::awaitable<WebResponse> DispatchAsync(const Request& request, RequestOrigin origin, UtcTime now) const;

    // The answer to a request that cannot be read or served at all (400,
    // 413, 431, 501), with the headers every answer carries.
    WebResponse RefuseUnreadable(WebResponse::Status status, const RequestOrigin& origin, UtcTime now) const;

    // Whether a request that may change state comes from a page of another
    // origin, as a browser tells it (Sec-Fetch-Site, else Origin against the
    // Host and the listener's scheme). Requests without either header come
    // from no browser and are never cross-origin.
    static bool IsCrossOrigin(const Request& request, bool https);

    // Where a refused request is sent: to sign in, or told it lacks the role.
    static constexpr std::string_view LoginPath = "/login.html";
    static constexpr std::string_view AccessDeniedPath = "/Account/AccessDenied";

private:
    static WebResponse Refuse(const Request& request, const RouteTable::Route& route, bool signedIn);
    void AddCommonHeaders(WebResponse& response, bool cacheable, bool https, UtcTime now) const;

    SessionGate sessions_;
    RequestBinder binder_;
    StaticFiles pages_;
    RouteTable routes_;
    bool strictTransportSecurity_;
    std::optional<HostCheck> hosts_;
};

}  // namespace quorvel
