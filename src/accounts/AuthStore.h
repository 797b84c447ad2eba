#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/PasswordHasher.h"
#include "accounts/SqliteConnectionPool.h"
#include "accounts/SqliteDatabase.h"
#include "core/UtcTime.h"

namespace quorvel {

// The two operator roles; exact, case-sensitive.
namespace Roles {
inline constexpr std::string_view Admin = "Admin";
inline constexpr std::string_view SuperAdmin = "SuperAdmin";
}  // namespace Roles

// One row of the Users table.
struct AuthUser {
    int64_t Id = 0;
    std::string Username;
    std::string PasswordHash;
    std::string Role{Roles::Admin};
    bool Enabled = true;
    UtcTime CreatedUtc{};
    std::optional<UtcTime> LastLoginUtc;
};

// Operator accounts in an SQLite file. One instance serves any number of
// threads: each operation borrows an open connection for its statements and
// gives it back before returning. Changes are made one at a time within the
// process, so only another process's lock is ever waited for, and readers
// (WAL) wait for no writer. Database failures are thrown as SqliteError;
// refusals are return values.
class AuthStore {
public:
    // `passwordWorkFactor` is bcrypt's cost for new hashes; tests lower it.
    explicit AuthStore(std::string databasePath,
                       std::chrono::milliseconds lockWait = SqliteConnection::DefaultLockWait,
                       int passwordWorkFactor = PasswordHasher::WorkFactor);

    const std::string& DatabasePath() const { return databasePath_; }
    // "Data Source=" + the absolute path of the file, computed anew each time.
    std::string ConnectionString() const;

    // Creates the table and adds the columns an older file lacks; any failure
    // of the database reaches the caller.
    void Initialize() const;
    // Once an account has been seen, answered from memory; counted again at
    // most every UserPresenceRecheck, so accounts deleted by another
    // program are noticed.
    bool HasUsers() const;
    // True when HasUsers would answer true from memory; touches no file, so
    // an I/O thread may ask it before sending the question to a pool.
    bool UsersKnownToExist() const;
    static constexpr std::chrono::milliseconds UserPresenceRecheck{250};
    struct NewUser {
        bool Created = false;
        // When refused: the existing name the new one is a look-alike of.
        std::string SimilarTo{};
    };
    // Refuses a name that has the identity of an existing one (letter case,
    // character form: AccountInputRules::Identity) without being identical;
    // the check and the insert are one transaction. Throws SqliteError (a
    // constraint violation) when the name exists exactly.
    NewUser CreateUser(std::string_view username, std::string_view password, std::string_view role) const;
    // Exact, case-sensitive match of the name.
    std::optional<AuthUser> GetUser(std::string_view username) const;
    // The account when the password is right, also when it is disabled. An
    // unknown name takes one bcrypt check too, so the time does not tell.
    // Throws MalformedPasswordHash when the stored hash is not bcrypt.
    std::optional<AuthUser> ValidateCredentials(std::string_view username, std::string_view password) const;
    void UpdateLastLogin(int64_t id) const;
    // Ordered by name, byte for byte.
    std::vector<AuthUser> GetUsers() const;
    // False when no row matched, or when the account is the last enabled
    // SuperAdmin (then nothing changes).
    bool DisableUser(int64_t id) const;
    bool EnableUser(int64_t id) const;
    bool PromoteToSuperAdmin(int64_t id) const;
    bool DemoteToAdmin(int64_t id) const;
    bool ResetPassword(int64_t id, std::string_view newPassword) const;

private:
    SqliteConnectionPool::Lease Open() const;
    std::unique_lock<std::mutex> LockForChange() const { return std::unique_lock(changeMutex_); }
    void NoteUsersExist() const;
    bool RunUpdateById(std::string_view sql, int64_t id) const;
    bool RunGuardedUpdateById(std::string_view sql, int64_t id) const;

    static std::optional<std::string> FindLookAlike(SqliteConnection& connection, std::string_view username);
    static int32_t GetEnabledSuperAdminCount(SqliteConnection& connection);
    static bool IsLastEnabledSuperAdmin(SqliteConnection& connection, int64_t id);

    std::string databasePath_;
    std::chrono::milliseconds lockWait_;
    int passwordWorkFactor_;
    mutable SqliteConnectionPool connections_;
    mutable std::mutex changeMutex_;
    // steady_clock ticks when an account was last known to exist; 0: not known.
    mutable std::atomic<std::chrono::steady_clock::rep> usersSeenAt_{0};
};

}  // namespace quorvel
