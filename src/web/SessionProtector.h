#pragma once

#include <optional>
#include <string>
#include <string_view>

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
};

// Seals session tickets into cookie values with AES-256-GCM under a key only
// the server holds; anything altered, made under another key or expired
// opens as no session.
class SessionProtector {
public:
    static constexpr double LifetimeSeconds = 12 * 3600.0;
    static constexpr size_t KeyBytes = 32;

    explicit SessionProtector(std::string key);
    ~SessionProtector();
    SessionProtector(const SessionProtector&) = delete;
    SessionProtector& operator=(const SessionProtector&) = delete;

    // Reads the hexadecimal key from `path`, creating the file (mode 0600)
    // with a fresh random key when it does not exist. Throws when the file is
    // unreadable or holds no valid key.
    static std::string LoadOrCreateKey(const std::string& path);

    // A new ticket for `identity` issued now (UtcClock, unless given), valid for the lifetime.
    SessionTicket Issue(SessionIdentity identity) const;
    SessionTicket Issue(SessionIdentity identity, UtcTime now) const;
    std::string Seal(const SessionTicket& ticket) const;
    // None for anything that does not decrypt, verify or parse, or has expired at `now`.
    std::optional<SessionTicket> Open(std::string_view cookieValue, UtcTime now) const;
    // Whether more than half of the ticket's lifetime has passed at `now`.
    static bool NeedsRenewal(const SessionTicket& ticket, UtcTime now);

private:
    std::string key_;
};

}  // namespace quorvel
