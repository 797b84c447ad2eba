#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/SecretSlot.h"
#include "core/UtcTime.h"

namespace quorvel {

// The identity a session carries, as issued at login.
struct SessionIdentity {
    static constexpr std::string_view CookieScheme = "Cookies";
    static constexpr std::string_view LocalAuthority = "LOCAL AUTHORITY";

    std::string Name;
    std::optional<std::string> Role;
    std::string AuthenticationType{CookieScheme};
    std::string Issuer{LocalAuthority};
};

struct SessionTicket {
    SessionIdentity Identity;
    UtcTime IssuedUtc;
    UtcTime ExpiresUtc;
    // Names the session across its renewals; logging out ends it by this.
    std::string SessionId;
    // The account's stamp at sign-in (or at its own password change).
    std::string SecurityStamp;
    // The sign-in that began the session; renewals never pass StartedUtc + the absolute lifetime.
    UtcTime StartedUtc;
};

// Seals session tickets into cookie values with AES-256-GCM under a key only
// the server holds; anything altered, made under another key, expired, or
// older than the absolute lifetime opens as no session.
class SessionProtector {
public:
    static constexpr double LifetimeSeconds = 12 * 3600.0;
    static constexpr double DefaultAbsoluteLifetimeSeconds = 7 * 24 * 3600.0;
    static constexpr size_t KeyBytes = 32;

    explicit SessionProtector(std::string key, double absoluteLifetimeSeconds = DefaultAbsoluteLifetimeSeconds);
    ~SessionProtector();
    SessionProtector(const SessionProtector&) = delete;
    SessionProtector& operator=(const SessionProtector&) = delete;

    // Reads the hexadecimal key from `path`, creating the file (mode 0600)
    // with a fresh random key when it does not exist. Throws when the file is
    // unreadable or holds no valid key.
    static std::string LoadOrCreateKey(const std::string& path);
    // The same with the key kept in `slot`: whoever comes first makes it.
    static std::string LoadOrCreateKey(const SecretSlot& slot);

    // A new session for `identity` signed in now (UtcClock, unless given), with a fresh id.
    SessionTicket Issue(SessionIdentity identity, std::string securityStamp) const;
    SessionTicket Issue(SessionIdentity identity, std::string securityStamp, UtcTime now) const;
    // The same session issued anew at `now`: a new lifetime, within the absolute one.
    SessionTicket Renew(const SessionTicket& ticket, UtcTime now) const;
    std::string Seal(const SessionTicket& ticket) const;
    // None for anything that does not decrypt, verify or parse, has expired,
    // or has reached the absolute lifetime at `now`.
    std::optional<SessionTicket> Open(std::string_view cookieValue, UtcTime now) const;
    // Whether more than half of the ticket's lifetime has passed at `now`
    // and a renewal would last longer than the ticket.
    bool NeedsRenewal(const SessionTicket& ticket, UtcTime now) const;
    // When the last ticket of a session ended at `endedAt` expires: none is
    // renewed after its end, so none outlives this.
    UtcTime EndOfSession(const SessionTicket& ticket, UtcTime endedAt) const;

private:
    UtcTime ExpiryFor(UtcTime issued, UtcTime started) const;

    std::string key_;
    double absoluteLifetimeSeconds_;
};

}  // namespace quorvel
