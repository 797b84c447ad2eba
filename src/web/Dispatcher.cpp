/*
 * Takes one request through every step to its response. Requests with a bad target, a host not
 * admitted or a cross-origin change are refused first; then the route is looked up, the session
 * resolved and the access rule applied. What remains goes to the route's handler, to a static page
 * or to the not-found page. Last, the session cookie is settled and the common headers are added,
 * which the early refusals get as well. The order matters: no handler runs before the origin and
 * access checks have passed.
 */
#include "web/Dispatcher.h"

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/authority_view.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "accounts/AccountStore.h"
#include "core/Console.h"
#include "core/SharedStateError.h"
#include "core/Text.h"
#include "web/HttpText.h"

namespace quorvel {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Status = WebResponse::Status;

namespace {

constexpr std::string_view ReturnUrlParameter = "ReturnUrl";
constexpr std::string_view ContentSecurityPolicy = "default-src 'self'; frame-ancestors 'none'";
constexpr std::string_view StrictTransportSecurity = "max-age=31536000";
constexpr std::string_view CrossOriginRefusal =
    "Cross-origin request refused: changes are accepted only from this site's own pages.";
constexpr std::string_view NotFoundPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Not found</title></head>\n"
    "<body><h1>Not found</h1><p>Nothing is served at this address. <a href=\"/\">Go to the start page</a>.</p>"
    "</body>\n</html>\n";

// Lists the methods that only read, so any other, including one the HTTP library does not know, is
// treated as a change and gets the origin check.
bool ChangesState(http::verb method) {
    return method != http::verb::get && method != http::verb::head && method != http::verb::options;
}

std::uint16_t DefaultPort(bool https) { return https ? 443 : 80; }

// Whether `origin` (an Origin header) names the site that `host` (the Host
// header) names on a listener of the given scheme.
bool SameOrigin(std::string_view origin, std::string_view host, bool https) {
    // Text that does not parse counts as another site. That covers the Origin "null", which
    // browsers send for opaque origins.
    auto url = boost::urls::parse_absolute_uri(origin);
    auto authority = boost::urls::parse_authority(host);
    if (!url || !authority || !url->has_authority() || url->has_userinfo() || authority->has_userinfo()) return false;
    // The scheme has to be the listener's own, so a page loaded over http cannot change anything
    // through the https listener.
    if (url->scheme_id() != (https ? boost::urls::scheme::https : boost::urls::scheme::http)) return false;
    // Missing ports are filled in before comparing. On https, an Origin without a port and a Host
    // ending in :443 both give 443 and match; on http, the same pair gives 80 and 443 and does
    // not.
    const std::uint16_t originPort = url->has_port() ? url->port_number() : DefaultPort(https);
    const std::uint16_t hostPort = authority->has_port() ? authority->port_number() : DefaultPort(https);
    return originPort == hostPort && Text::EqualsIgnoreCase(url->encoded_host(), authority->encoded_host());
}

// A GET route lists HEAD as well, so GET and POST become "GET, HEAD, POST".
std::string AllowHeader(const std::vector<http::verb>& methods) {
    std::string allow;
    auto add = [&allow](http::verb method) {
        if (!allow.empty()) allow += ", ";
        allow += std::string(http::to_string(method));
    };
    for (auto method : methods) {
        add(method);
        if (method == http::verb::get) add(http::verb::head);
    }
    return allow;
}

// The default also serves the bad_request that DispatchAsync gives for a target without a leading
// slash.
std::string_view UnreadableReason(Status status) {
    switch (status) {
        case Status::payload_too_large:
            return "The request body is too large.";
        case Status::request_header_fields_too_large:
            return "The request head is too large.";
        case Status::not_implemented:
            return "The request's transfer coding is not supported.";
        default:
            return "The request is malformed.";
    }
}

bool Allows(AccessRule access, const std::optional<SessionTicket>& session) {
    switch (access) {
        case AccessRule::Public:
            return true;
        case AccessRule::SignedIn:
            return session.has_value();
        case AccessRule::SuperAdmin:
            // A session whose account has no role is turned away here, though it passes SignedIn.
            return session && session->Identity.Role && *session->Identity.Role == Roles::SuperAdmin;
    }
    // A value outside the enum is denied, not let through.
    return false;
}

}  // namespace

Dispatcher::Dispatcher(RouteTable routes, std::string sessionKey, const ISessionAccounts& accounts,
                       double sessionAbsoluteLifetimeSeconds, const std::filesystem::path& pagesRoot, bool debugLog,
                       bool strictTransportSecurity, EndedSessionStore* endedSessions,
                       std::optional<HostCheck> hosts)
    : sessions_(std::move(sessionKey), accounts, sessionAbsoluteLifetimeSeconds, EndedSessions::DefaultCapacity,
                endedSessions), binder_(debugLog), pages_(pagesRoot),
      routes_(std::move(routes)), strictTransportSecurity_(strictTransportSecurity), hosts_(std::move(hosts)) {}

// Sec-Fetch-Site decides alone when present: "same-origin" and "none" (the user's own navigation)
// pass, while "same-site" and "cross-site" do not. Without it, Origin is compared with Host. A
// request with neither header passes, as clients other than browsers usually send none, but an
// Origin without a Host is refused.
bool Dispatcher::IsCrossOrigin(const Request& request, bool https) {
    if (auto site = request.find("Sec-Fetch-Site"); site != request.end()) {
        return site->value() != "same-origin" && site->value() != "none";
    }
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) return false;
    auto host = request.find(http::field::host);
    return host == request.end() || !SameOrigin(origin->value(), host->value(), https);
}

WebResponse Dispatcher::RefuseUnreadable(Status status, const RequestOrigin& origin, UtcTime now) const {
    WebResponse response = WebResponse::Content(status, "text/plain; charset=utf-8", std::string(UnreadableReason(status)));
    AddCommonHeaders(response, false, origin.Https, now);
    return response;
}

void Dispatcher::AddCommonHeaders(WebResponse& response, bool cacheable, bool https, UtcTime now) const {
    auto& message = response.Raw();
    // Browsers ignore this header over plain http, so it is sent on https only, and only where the
    // setting asks for it.
    if (https && strictTransportSecurity_) message.set(http::field::strict_transport_security, StrictTransportSecurity);
    message.set(http::field::date, HttpText::HttpDate(now));
    message.set("X-Content-Type-Options", "nosniff");
    message.set("X-Frame-Options", "DENY");
    message.set("Referrer-Policy", "same-origin");
    message.set("Content-Security-Policy", ContentSecurityPolicy);
    // Everything but a public page depends on the session or the stores.
    if (!cacheable && message.find(http::field::cache_control) == message.end()) {
        // A Cache-Control the handler has set itself is left alone.
        message.set(http::field::cache_control, "no-store");
    }
}

WebResponse Dispatcher::Refuse(const Request& request, const RouteTable::Route& route, bool signedIn) {
    // A script cannot use a redirect to an HTML page, so it gets a bare status instead. It is
    // known by the route's refusal style or by X-Requested-With, in the header or in the query.
    const bool scripted =
        route.Policy.Refusal == RefusalStyle::Status ||
        [&] {
            auto header = request.find("X-Requested-With");
            return header != request.end() && header->value() == "XMLHttpRequest";
        }() ||
        HttpText::QueryHas(request.target(), "X-Requested-With", "XMLHttpRequest");
    // Only a path: a Host header is the client's to choose and must never send it elsewhere.
    std::string location = std::string(signedIn ? AccessDeniedPath : LoginPath) + "?" +
                           std::string(ReturnUrlParameter) + "=" + HttpText::EscapeDataString(request.target());
    if (!scripted) return WebResponse::Redirect(location);
    WebResponse response = WebResponse::Empty(signedIn ? Status::forbidden : Status::unauthorized);
    // The script still learns where to send the user: to the login page with 401, or to the
    // access-denied page with 403.
    response.SetHeader("Location", location);
    return response;
}

// Nothing was changed, and the operator should know it is not the site's fault.
constexpr std::string_view SharedStateUnavailableMessage =
    "The cluster's shared store (etcd) cannot be reached, so nothing was changed. Try again once it is back.";

// `request` is held by reference across suspensions, and `target` and `path` are views into it, so
// the caller must keep it alive until the response is returned.
asio::awaitable<WebResponse> Dispatcher::DispatchAsync(const Request& request, RequestOrigin origin, UtcTime now) const {
    std::string_view target = request.target();
    // Turns away "*" and absolute-form targets; everything below relies on a path that begins with
    // a slash.
    if (!target.starts_with('/')) co_return RefuseUnreadable(Status::bad_request, origin, now);
    if (hosts_ && !hosts_->Admits(request, origin.Local)) {
        WebResponse response = WebResponse::Content(Status::misdirected_request, "text/plain; charset=utf-8",
                                                    std::string(HostCheck::RefusalText));
        AddCommonHeaders(response, false, origin.Https, now);
        co_return response;
    }
    // Checked before the route and the session are looked at, so a refused change reaches neither
    // a store nor a handler.
    if (ChangesState(request.method()) && IsCrossOrigin(request, origin.Https)) {
        WebResponse response = WebResponse::JsonText(Status::forbidden, CrossOriginRefusal);
        AddCommonHeaders(response, false, origin.Https, now);
        co_return response;
    }
    // Without a "?" find gives npos, and the whole target is the path.
    const std::string_view path = target.substr(0, target.find('?'));

    RouteTable::Match match = routes_.Find(request.method(), path);

    SessionGate::Resolved resolved;
    // An empty `resolved` looks just like a signed-out visitor. The flag keeps the two apart, so a
    // failed lookup answers 500 instead of sending a signed-in operator to the login page.
    bool resolvedSession = false;
    try {
        resolved = co_await sessions_.ResolveAsync(request, now);
        resolvedSession = true;
    } catch (const std::exception& e) {
        Console::WriteLine("[WebUX] Request failed: " + std::string(request.method_string()) + " " +
                           std::string(path) + ": " + e.what());
    }
    if (!resolvedSession) {
        WebResponse response = WebResponse::Empty(Status::internal_server_error);
        AddCommonHeaders(response, false, origin.Https, now);
        co_return response;
    }
    const std::optional<SessionTicket>& session = resolved.Session;

    std::optional<WebResponse> answer;
    std::optional<std::string> sessionCookie;
    bool staticFile = false;
    if (match.Found) {
        const auto& route = *match.Found;
        if (!Allows(route.Policy.Access, session)) {
            answer = Refuse(request, route, session.has_value());
        } else {
            // The route values are moved out of `match` here, so they must not be read from it
            // afterwards; `route` is still valid.
            HttpContext context(request, binder_, sessions_, origin.Https, origin.Remote, std::move(match.Values),
                                session, resolved.Account, now);
            try {
                // system_error has to be caught before its base std::exception, or the case of an
                // unreachable shared store would be lost in a plain 500 instead of giving 503 with
                // its message.
                answer = co_await route.Handler(context);
            } catch (const std::system_error& e) {
                Console::WriteLine("[WebUX] Request failed: " + std::string(request.method_string()) + " " +
                                   std::string(path) + ": " + e.what());
                answer = IsSharedStateUnavailable(e.code())
                             ? WebResponse::JsonText(Status::service_unavailable, SharedStateUnavailableMessage)
                             : WebResponse::Empty(Status::internal_server_error);
            } catch (const std::exception& e) {
                Console::WriteLine("[WebUX] Request failed: " + std::string(request.method_string()) + " " +
                                   std::string(path) + ": " + e.what());
                answer = WebResponse::Empty(Status::internal_server_error);
            }
            // Read after the try block, so a cookie the handler set is sent even when it threw
            // later on.
            sessionCookie = context.SessionCookie();
        }
    } else if (match.MethodNotAllowed) {
        answer = WebResponse::Empty(Status::method_not_allowed);
        answer->SetHeader("Allow", AllowHeader(match.Allowed));
    } else if (request.method() == http::verb::get || request.method() == http::verb::head) {
        // Pages are tried only when no route claims the path, so a route wins over a file of the
        // same name.
        if (auto file = pages_.Find(path)) {
            answer = WebResponse::Content(Status::ok, file->ContentType, std::move(file->Content));
            staticFile = true;
        }
    }
    if (!answer) answer = WebResponse::Content(Status::not_found, "text/html; charset=utf-8", std::string(NotFoundPage));

    // A cookie from the handler comes first. After a sign-out `session` still holds the old
    // ticket, and renewing it here would sign the operator back in.
    if (!sessionCookie && session) {
        if (auto renewed = sessions_.Renewal(*session, now)) {
            sessionCookie = HttpContext::CookieHeader(sessions_.Seal(*renewed), origin.Https);
        }
    }
    // Clears a cookie that no longer gives a session, unless a new one has just been set, as by a
    // sign-in.
    if (!sessionCookie && resolved.Stale) sessionCookie = HttpContext::RemovalCookieHeader(origin.Https);
    if (sessionCookie) {
        answer->AddHeader("Set-Cookie", *sessionCookie);
        // A session cookie must never be cached with a page.
        staticFile = false;
    }
    // By now `staticFile` is true only for a page sent without a cookie; every other response is
    // marked no-store unless its handler chose otherwise.
    AddCommonHeaders(*answer, staticFile, origin.Https, now);
    co_return std::move(*answer);
}

}  // namespace quorvel
