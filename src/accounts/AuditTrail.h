#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/UtcTime.h"

namespace quorvel {

// What an entry of the audit trail records; the texts are stored and filtered on.
namespace AuditKinds {
inline constexpr std::string_view SignIn = "sign-in";
inline constexpr std::string_view SignInFailed = "sign-in-failed";
inline constexpr std::string_view SignInLocked = "sign-in-locked";
inline constexpr std::string_view SignInRefused = "sign-in-refused";
inline constexpr std::string_view Setup = "setup";
inline constexpr std::string_view SetupFailed = "setup-failed";
inline constexpr std::string_view SetupRefused = "setup-refused";
inline constexpr std::string_view UserCreated = "user-created";
inline constexpr std::string_view UserDisabled = "user-disabled";
inline constexpr std::string_view UserEnabled = "user-enabled";
inline constexpr std::string_view UserPromoted = "user-promoted";
inline constexpr std::string_view UserDemoted = "user-demoted";
inline constexpr std::string_view UserPasswordReset = "user-password-reset";
inline constexpr std::string_view ShardCreated = "shard-created";
inline constexpr std::string_view ShardRenamed = "shard-renamed";
inline constexpr std::string_view ShardUpdated = "shard-updated";
inline constexpr std::string_view ShardRevoked = "shard-revoked";
inline constexpr std::string_view ShardRestored = "shard-restored";
inline constexpr std::string_view ShardDeleted = "shard-deleted";
inline constexpr std::string_view ShardLegacyFramesAllowed = "shard-legacy-frames-allowed";
inline constexpr std::string_view ShardLoginBudgetChanged = "shard-login-budget-changed";
inline constexpr std::string_view SettingsChanged = "settings-changed";
inline constexpr std::string_view PackageDownloaded = "package-downloaded";

inline constexpr std::array All{SignIn,       SignInFailed,  SignInLocked,  SignInRefused,
                                Setup,        SetupFailed,   SetupRefused,
                                UserCreated,  UserDisabled,  UserEnabled,   UserPromoted,
                                UserDemoted,  UserPasswordReset,            ShardCreated,
                                ShardRenamed, ShardUpdated,  ShardRevoked,  ShardRestored,
                                ShardDeleted, ShardLegacyFramesAllowed,     ShardLoginBudgetChanged,
                                SettingsChanged,                            PackageDownloaded};
}  // namespace AuditKinds

// One operator action: who did what, when, from which client address.
struct AuditEntry {
    int64_t Id = 0;  // given by the trail; rises with every entry
    UtcTime TimeUtc{};
    // The signed-in operator, the name a sign-in tried, or "command line".
    std::string Actor;
    // The client as the trusted-proxy rules give it; empty from the command line.
    std::string Address;
    std::string Kind;
    std::string Detail;
};

// Which entries to read: newest first, `PageSize` from `Offset` on.
struct AuditQuery {
    std::optional<std::string> Actor = std::nullopt;  // exact name
    std::optional<std::string> Kind = std::nullopt;
    int64_t Offset = 0;
    int64_t PageSize = 50;
};

struct AuditPage {
    std::vector<AuditEntry> Entries;
    int64_t Total = 0;  // entries that match the filter, on every page
};

// Where operator actions are kept. Database failures are thrown; an
// implementation serves any number of threads.
class AuditTrail {
public:
    virtual ~AuditTrail() = default;
    // Stores the entry under a new id (its Id is ignored) and returns the id.
    virtual int64_t Append(const AuditEntry& entry) const = 0;
    virtual AuditPage Read(const AuditQuery& query) const = 0;
    // Removes the entries older than `cutoff`; returns how many went.
    virtual int64_t RemoveOlderThan(UtcTime cutoff) const = 0;
};

}  // namespace quorvel
