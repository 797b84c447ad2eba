/*
 * Resolves a cookie in three steps: the protector opens it, the ended-session store says whether
 * it was signed out, and the account lookup tells whether it still holds. SignIn, Restamp and
 * Renewal only build new tickets; the caller must Seal one and send it for the change to reach the
 * browser.
 */
#include "web/SessionGate.h"

#include "web/HttpContext.h"
#include "web/HttpText.h"

namespace quorvel {

namespace asio = boost::asio;

// A shared store takes the place of ownEnded_. It is held by reference, as are the accounts, so
// both must outlive the gate.
SessionGate::SessionGate(std::string sessionKey, const ISessionAccounts& accounts, double absoluteLifetimeSeconds,
                         std::size_t endedCapacity, EndedSessionStore* sharedEnded)
    : protector_(std::move(sessionKey), absoluteLifetimeSeconds),
      accounts_(accounts),
      ownEnded_(endedCapacity),
      ended_(sharedEnded ? *sharedEnded : ownEnded_) {}

asio::awaitable<SessionGate::Resolved> SessionGate::ResolveAsync(const Request& request, UtcTime now) const {
    Resolved resolved;
    // Another port of the same host can set a cookie of this name too: one
    // that does not hold never hides one that does.
    for (std::string_view value : HttpText::FindCookies(request, HttpContext::CookieName, CookiesTried)) {
        auto ticket = protector_.Open(value, now);
        // A cookie that does not open is passed over without setting Stale.
        if (!ticket) continue;
        const bool ended = co_await ended_.IsEndedAsync(ticket->SessionId);
        if (ended) {
            resolved.Stale = true;
            continue;
        }
        const std::string& name = ticket->Identity.Name;
        auto account = co_await accounts_.FindAsync(name);
        if (!account || !account->Enabled || account->SecurityStamp != ticket->SecurityStamp) {
            resolved.Stale = true;
            continue;
        }
        ticket->Identity.Role = account->Role;
        resolved.Session = std::move(ticket);
        resolved.Account = std::move(account);
        // An earlier cookie may have set this; a session that holds clears it.
        resolved.Stale = false;
        co_return resolved;
    }
    co_return resolved;
}

SessionTicket SessionGate::SignIn(SessionIdentity identity, std::string securityStamp, UtcTime now) const {
    return protector_.Issue(std::move(identity), std::move(securityStamp), now);
}

// Renew keeps the session's id and start, so the absolute limit does not move. Under the old
// stamp, the next ResolveAsync would find the session stale.
SessionTicket SessionGate::Restamp(const SessionTicket& session, std::string securityStamp, UtcTime now) const {
    SessionTicket restamped = protector_.Renew(session, now);
    restamped.SecurityStamp = std::move(securityStamp);
    return restamped;
}

std::optional<SessionTicket> SessionGate::Renewal(const SessionTicket& session, UtcTime now) const {
    if (!protector_.NeedsRenewal(session, now)) return std::nullopt;
    return protector_.Renew(session, now);
}

asio::awaitable<void> SessionGate::EndAsync(const SessionTicket& session, const SessionAccount& account,
                                            UtcTime now) const {
    // Remembered until the latest expiry that a cookie renewed by now can have, which may lie
    // beyond this ticket's own ExpiresUtc.
    const bool kept = co_await ended_.TryEndAsync(session.SessionId, protector_.EndOfSession(session, now), now);
    if (kept) co_return;
    // With no room left to remember it, the session ends with every other of its account.
    co_await accounts_.EndAllSessionsAsync(account.Id);
}

}  // namespace quorvel
