#pragma once

#include <limits>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>

#include "core/UtcTime.h"
#include "web/EndedSessions.h"
#include "web/ISessionAccounts.h"
#include "web/SessionProtector.h"

namespace quorvel {

// Which session a request belongs to, and the session changes of sign-in,
// renewal and sign-out. A cookie counts only while its account exists, is
// enabled and still has the stamp the session was signed in with, and while
// the session has not been ended by logging out; the role is the account's
// current one, never the one at sign-in.
class SessionGate {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // Cookies of the session's name tried per request: every one, as a
    // same-site page could set many to push the operator's own out of
    // reach; the request head's limit bounds how many that is.
    static constexpr std::size_t CookiesTried = std::numeric_limits<std::size_t>::max();

    SessionGate(std::string sessionKey, const ISessionAccounts& accounts,
                double absoluteLifetimeSeconds = SessionProtector::DefaultAbsoluteLifetimeSeconds,
                std::size_t endedCapacity = EndedSessions::DefaultCapacity, EndedSessionStore* sharedEnded = nullptr);

    struct Resolved {
        // The session, its identity's role the account's current role; none without one.
        std::optional<SessionTicket> Session;
        std::optional<SessionAccount> Account;
        // A cookie opened but its session is over; the answer should remove it.
        bool Stale = false;
    };

    // Of the request's session cookies, the first whose session holds.
    boost::asio::awaitable<Resolved> ResolveAsync(const Request& request, UtcTime now) const;

    SessionTicket SignIn(SessionIdentity identity, std::string securityStamp, UtcTime now) const;
    // The session goes on under the account's new stamp; its other sessions do not.
    SessionTicket Restamp(const SessionTicket& session, std::string securityStamp, UtcTime now) const;
    // None when the session needs no renewal at `now`.
    std::optional<SessionTicket> Renewal(const SessionTicket& session, UtcTime now) const;
    // Ends the session for good: its cookie is refused from now on.
    boost::asio::awaitable<void> EndAsync(const SessionTicket& session, const SessionAccount& account,
                                          UtcTime now) const;

    std::string Seal(const SessionTicket& ticket) const { return protector_.Seal(ticket); }
    // Of the sessions ended in this process's memory.
    std::size_t EndedCount() const { return ownEnded_.Count(); }

private:
    SessionProtector protector_;
    const ISessionAccounts& accounts_;
    mutable EndedSessions ownEnded_;
    // The shared store when there is one, else ownEnded_.
    EndedSessionStore& ended_;
};

}  // namespace quorvel
