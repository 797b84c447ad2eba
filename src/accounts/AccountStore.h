#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/UtcTime.h"

namespace quorvel {

// The two operator roles; exact, case-sensitive.
namespace Roles {
inline constexpr std::string_view Admin = "Admin";
inline constexpr std::string_view SuperAdmin = "SuperAdmin";
}  // namespace Roles

// One operator account.
struct AuthUser {
    int64_t Id = 0;
    std::string Username;
    std::string PasswordHash;
    std::string Role{Roles::Admin};
    bool Enabled = true;
    UtcTime CreatedUtc{};
    std::optional<UtcTime> LastLoginUtc;
    // A random value that changes with the role, the enabled flag and the
    // password; a session signed in under another stamp has ended.
    std::string SecurityStamp;
};

// Where the operator accounts are kept. One instance serves any number of
// threads. Failures of the storage are thrown; refusals are return values.
// Every change that touches the role or the enabled flag of an account keeps
// at least one enabled SuperAdmin, against every other writer of the store.
class AccountStore {
public:
    virtual ~AccountStore() = default;

    // Makes the store ready for use; any failure reaches the caller.
    virtual void Initialize() const = 0;
    virtual bool HasUsers() const = 0;
    // True when HasUsers would answer true without touching the storage, so
    // an I/O thread may ask it before sending the question to a pool.
    virtual bool UsersKnownToExist() const = 0;
    struct NewUser {
        bool Created = false;
        // When refused: the existing name the new one is a look-alike of.
        std::string SimilarTo{};
    };
    // Refuses a name that has the identity of an existing one (letter case,
    // character form: AccountInputRules::Identity) without being identical.
    // Throws when the name exists exactly.
    virtual NewUser CreateUser(std::string_view username, std::string_view password, std::string_view role) const = 0;
    // Exact, case-sensitive match of the name.
    virtual std::optional<AuthUser> GetUser(std::string_view username) const = 0;
    // The account when the password is right, also when it is disabled. An
    // unknown name takes one bcrypt check too, so the time does not tell.
    // Throws MalformedPasswordHash when the stored hash is not bcrypt.
    std::optional<AuthUser> ValidateCredentials(std::string_view username, std::string_view password) const;
    virtual void UpdateLastLogin(int64_t id) const = 0;
    // Ordered by name, byte for byte.
    virtual std::vector<AuthUser> GetUsers() const = 0;
    // False when no account matched, or when the account is the last enabled
    // SuperAdmin (then nothing changes).
    virtual bool DisableUser(int64_t id) const = 0;
    virtual bool EnableUser(int64_t id) const = 0;
    virtual bool PromoteToSuperAdmin(int64_t id) const = 0;
    virtual bool DemoteToAdmin(int64_t id) const = 0;
    bool ResetPassword(int64_t id, std::string_view newPassword) const {
        return ResetPassword(id, newPassword, NewSecurityStamp());
    }
    // With the stamp the account gets, for a caller that keeps a session under it.
    virtual bool ResetPassword(int64_t id, std::string_view newPassword, std::string_view securityStamp) const = 0;
    // A new stamp and nothing else: every session of the account ends.
    virtual bool RenewSecurityStamp(int64_t id) const = 0;

    // Goes up with every change this instance makes, before the changing
    // operation returns; a store shared with other writers may count theirs
    // too. Never blocks.
    virtual uint64_t ChangeCount() const = 0;

    // A fresh random security stamp.
    static std::string NewSecurityStamp();
};

}  // namespace quorvel
