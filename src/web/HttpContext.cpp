/*
 * Gives a handler its view of one request and turns its sign-in or sign-out into a Set-Cookie
 * value. One slot holds that value, so the later of two calls decides, and it stays unset when
 * neither ran.
 */
#include "web/HttpContext.h"

namespace quorvel {

HttpContext::HttpContext(const Request& request, const RequestBinder& binder, const SessionProtector& sessions,
                         bool https, boost::asio::ip::address remote, RouteValues routeValues,
                         std::optional<SessionTicket> session, UtcTime now)
    : request_(request), binder_(binder), sessions_(sessions), https_(https), remote_(std::move(remote)),
      routeValues_(std::move(routeValues)), session_(std::move(session)), now_(now) {}

std::string_view HttpContext::RawPath() const {
    std::string_view target = request_.target();
    // Without a "?" find returns npos, and substr then yields the whole target.
    return target.substr(0, target.find('?'));
}

std::string_view HttpContext::RouteValue(std::string_view name) const {
    for (const auto& [key, value] : routeValues_) {
        if (key == name) return value;
    }
    return {};
}

// Replaces just the outgoing cookie: User() goes on showing the session the request arrived with.
void HttpContext::SignIn(SessionIdentity identity) {
    sessionCookie_ = CookieHeader(sessions_.Seal(sessions_.Issue(std::move(identity), now_)), https_);
}

void HttpContext::SignOut() { sessionCookie_ = RemovalCookieHeader(https_); }

std::string HttpContext::CookieHeader(std::string_view sealed, bool https) {
    std::string header = std::string(CookieName) + "=" + std::string(sealed) + "; path=/; samesite=lax; httponly";
    if (https) header += "; secure";
    return header;
}

// A browser replaces a cookie of the same name and path, so the path must match CookieHeader's;
// the past date then expires it.
std::string HttpContext::RemovalCookieHeader(bool https) {
    std::string header = std::string(CookieName) +
                         "=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; samesite=lax; httponly";
    if (https) header += "; secure";
    return header;
}

}  // namespace quorvel
