#include "web/Dispatcher.h"

#include <boost/beast/http/field.hpp>
#include <exception>
#include <optional>

#include "accounts/AuthStore.h"
#include "core/Console.h"
#include "core/Text.h"
#include "web/HttpText.h"

namespace quorvel {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Status = WebResponse::Status;

namespace {

constexpr std::string_view ReturnUrlParameter = "ReturnUrl";
constexpr std::string_view ContentSecurityPolicy = "default-src 'self'; frame-ancestors 'none'";

bool Allows(AccessRule access, const std::optional<SessionTicket>& session) {
    switch (access) {
        case AccessRule::Public:
            return true;
        case AccessRule::SignedIn:
            return session.has_value();
        case AccessRule::SuperAdmin:
            return session && session->Identity.Role && *session->Identity.Role == Roles::SuperAdmin;
    }
    return false;
}

}  // namespace

Dispatcher::Dispatcher(RouteTable routes, std::string sessionKey, const std::filesystem::path& pagesRoot,
                       bool debugLog)
    : sessions_(std::move(sessionKey)), binder_(debugLog), pages_(pagesRoot), routes_(std::move(routes)) {}

void Dispatcher::AddCommonHeaders(WebResponse& response, bool cacheable, UtcTime now) {
    auto& message = response.Raw();
    message.set(http::field::date, HttpText::HttpDate(now));
    message.set("X-Content-Type-Options", "nosniff");
    message.set("X-Frame-Options", "DENY");
    message.set("Referrer-Policy", "same-origin");
    message.set("Content-Security-Policy", ContentSecurityPolicy);
    // Everything but a public page depends on the session or the stores.
    if (!cacheable && message.find(http::field::cache_control) == message.end()) {
        message.set(http::field::cache_control, "no-store");
    }
}

WebResponse Dispatcher::Refuse(const Request& request, const RouteTable::Route& route, bool https,
                               bool signedIn) const {
    const bool scripted =
        route.Policy.Refusal == RefusalStyle::Status ||
        [&] {
            auto header = request.find("X-Requested-With");
            return header != request.end() && header->value() == "XMLHttpRequest";
        }() ||
        HttpText::QueryHas(request.target(), "X-Requested-With", "XMLHttpRequest");
    auto host = request.find(http::field::host);
    std::string location = std::string(https ? "https://" : "http://") +
                           (host != request.end() ? std::string(host->value()) : std::string()) +
                           std::string(signedIn ? AccessDeniedPath : LoginPath) + "?" + std::string(ReturnUrlParameter) +
                           "=" + HttpText::EscapeDataString(request.target());
    if (!scripted) return WebResponse::Redirect(location);
    WebResponse response = WebResponse::Empty(signedIn ? Status::forbidden : Status::unauthorized);
    response.SetHeader("Location", location);
    return response;
}

asio::awaitable<WebResponse> Dispatcher::DispatchAsync(const Request& request, RequestOrigin origin, UtcTime now) const {
    std::string_view target = request.target();
    if (!target.starts_with('/')) {
        WebResponse response = WebResponse::Empty(Status::bad_request);
        AddCommonHeaders(response, false, now);
        co_return response;
    }
    const std::string_view path = target.substr(0, target.find('?'));

    RouteTable::Match match = routes_.Find(request.method(), path);

    std::optional<SessionTicket> session;
    if (auto cookie = HttpText::FindCookie(request, HttpContext::CookieName)) session = sessions_.Open(*cookie, now);

    std::optional<WebResponse> answer;
    std::optional<std::string> sessionCookie;
    bool staticFile = false;
    if (match.Found) {
        const auto& route = *match.Found;
        if (!Allows(route.Policy.Access, session)) {
            answer = Refuse(request, route, origin.Https, session.has_value());
        } else {
            HttpContext context(request, binder_, sessions_, origin.Https, origin.Remote, std::move(match.Values),
                                session, now);
            try {
                answer = co_await route.Handler(context);
            } catch (const std::exception& e) {
                Console::WriteLine("[WebUX] Request failed: " + std::string(request.method_string()) + " " +
                                   std::string(path) + ": " + e.what());
                answer = WebResponse::Empty(Status::internal_server_error);
            }
            sessionCookie = context.SessionCookie();
        }
    } else if (match.MethodNotAllowed) {
        answer = WebResponse::Empty(Status::method_not_allowed);
    } else if (request.method() == http::verb::get || request.method() == http::verb::head) {
        if (auto file = pages_.Find(path)) {
            answer = WebResponse::Content(Status::ok, file->ContentType, std::move(file->Content));
            staticFile = true;
        }
    }
    if (!answer) answer = WebResponse::Empty(Status::not_found);

    if (!sessionCookie && session && SessionProtector::NeedsRenewal(*session, now)) {
        sessionCookie = HttpContext::CookieHeader(sessions_.Seal(sessions_.Issue(session->Identity, now)), origin.Https);
    }
    if (sessionCookie) {
        answer->AddHeader("Set-Cookie", *sessionCookie);
        // A session cookie must never be cached with a page.
        staticFile = false;
    }
    AddCommonHeaders(*answer, staticFile, now);
    co_return std::move(*answer);
}

}  // namespace quorvel
