#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/UtcTime.h"
#include "web/SessionProtector.h"
#include "web/WebResponse.h"

namespace quorvel {

class RequestBinder;

// One request as a handler sees it: the message, the route's values, the
// session's identity, the body binder; and the session changes (sign-in,
// sign-out) that go out with the answer. What a handler works with beyond
// the request it captured when its route was mapped.
class HttpContext {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using RouteValues = std::vector<std::pair<std::string, std::string>>;

    HttpContext(const Request& request, const RequestBinder& binder, const SessionProtector& sessions, bool https,
                boost::asio::ip::address remote, RouteValues routeValues, std::optional<SessionTicket> session,
                UtcTime now);

    const Request& Message() const { return request_; }
    // The path of the target as received, without the query.
    std::string_view RawPath() const;
    // A route parameter ("id", "shardId"), percent-decoded; empty when the route has none of that name.
    std::string_view RouteValue(std::string_view name) const;
    const RouteValues& AllRouteValues() const { return routeValues_; }

    // The signed-in identity; none without a valid session.
    const SessionIdentity* User() const { return session_ ? &session_->Identity : nullptr; }
    const std::optional<SessionTicket>& Session() const { return session_; }

    const RequestBinder& Binder() const { return binder_; }
    bool IsHttps() const { return https_; }
    const boost::asio::ip::address& RemoteAddress() const { return remote_; }

    // The answer carries a new 12-hour session for `identity`.
    void SignIn(SessionIdentity identity);
    // The answer removes the session cookie.
    void SignOut();

    // Set-Cookie values to send; none when the handler did not touch the session.
    const std::optional<std::string>& SessionCookie() const { return sessionCookie_; }

    static constexpr std::string_view CookieName = "QuorvelAuth";
    // The Set-Cookie value for a sealed ticket, and the one that removes the cookie.
    static std::string CookieHeader(std::string_view sealed, bool https);
    static std::string RemovalCookieHeader(bool https);

private:
    const Request& request_;
    const RequestBinder& binder_;
    const SessionProtector& sessions_;
    bool https_;
    boost::asio::ip::address remote_;
    RouteValues routeValues_;
    std::optional<SessionTicket> session_;
    UtcTime now_;
    std::optional<std::string> sessionCookie_;
};

// A route's handler: runs on the connection's I/O thread, so blocking work
// goes to a BlockingPool and password hashing to PasswordWork. An exception
// becomes 500, empty, and is logged.
using RouteHandler = std::function<boost::asio::awaitable<WebResponse>(HttpContext& context)>;

}  // namespace quorvel
