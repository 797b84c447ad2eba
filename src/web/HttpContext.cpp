#include "web/HttpContext.h"

#include "web/SessionGate.h"

namespace quorvel {

HttpContext::HttpContext(const Request& request, const RequestBinder& binder, const SessionGate& sessions, bool https,
                         boost::asio::ip::address remote, RouteValues routeValues, std::optional<SessionTicket> session,
                         std::optional<SessionAccount> account, UtcTime now)
    : request_(request), binder_(binder), sessions_(sessions), https_(https), remote_(std::move(remote)),
      routeValues_(std::move(routeValues)), session_(std::move(session)), account_(std::move(account)), now_(now) {}

std::string_view HttpContext::RawPath() const {
    std::string_view target = request_.target();
    return target.substr(0, target.find('?'));
}

std::string_view HttpContext::RouteValue(std::string_view name) const {
    for (const auto& [key, value] : routeValues_) {
        if (key == name) return value;
    }
    return {};
}

void HttpContext::SignIn(SessionIdentity identity, std::string securityStamp) {
    sessionCookie_ = CookieHeader(sessions_.Seal(sessions_.SignIn(std::move(identity), std::move(securityStamp), now_)),
                                  https_);
}

boost::asio::awaitable<void> HttpContext::SignOutAsync() {
    if (session_ && account_) co_await sessions_.EndAsync(*session_, *account_, now_);
    sessionCookie_ = RemovalCookieHeader(https_);
}

void HttpContext::KeepSessionUnderStamp(std::string securityStamp) {
    if (!session_) return;
    sessionCookie_ = CookieHeader(sessions_.Seal(sessions_.Restamp(*session_, std::move(securityStamp), now_)), https_);
}

std::string HttpContext::CookieHeader(std::string_view sealed, bool https) {
    std::string header = std::string(CookieName) + "=" + std::string(sealed) + "; path=/; samesite=lax; httponly";
    if (https) header += "; secure";
    return header;
}

std::string HttpContext::RemovalCookieHeader(bool https) {
    std::string header = std::string(CookieName) +
                         "=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; samesite=lax; httponly";
    if (https) header += "; secure";
    return header;
}

}  // namespace quorvel
