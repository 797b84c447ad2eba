#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountStore.h"
#include "accounts/PasswordHasher.h"
#include "accounts/SqliteConnectionPool.h"
#include "accounts/SqliteDatabase.h"
#include "core/UtcTime.h"

namespace quorvel {

// Operator accounts in an SQLite file. One instance serves any number of
// threads: each operation borrows an open connection for its statements and
// gives it back before returning. Changes are made one at a time within the
// process, so only another process's lock is ever waited for, and readers
// (WAL) wait for no writer. Database failures are thrown as SqliteError;
// refusals are return values.
class AuthStore final : public AccountStore {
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
    void Initialize() const override;
    // Once an account has been seen, answered from memory; counted again at
    // most every UserPresenceRecheck, so accounts deleted by another
    // program are noticed.
    bool HasUsers() const override;
    // True when HasUsers would answer true from memory; touches no file, so
    // an I/O thread may ask it before sending the question to a pool.
    bool UsersKnownToExist() const override;
    static constexpr std::chrono::milliseconds UserPresenceRecheck{250};
    // Refuses a name that has the identity of an existing one (letter case,
    // character form: AccountInputRules::Identity) without being identical;
    // the check and the insert are one transaction. Throws SqliteError (a
    // constraint violation) when the name exists exactly.
    NewUser CreateUser(std::string_view username, std::string_view password, std::string_view role) const override;
    std::optional<AuthUser> GetUser(std::string_view username) const override;
    void UpdateLastLogin(int64_t id) const override;
    std::vector<AuthUser> GetUsers() const override;
    bool DisableUser(int64_t id) const override;
    bool EnableUser(int64_t id) const override;
    bool PromoteToSuperAdmin(int64_t id) const override;
    bool DemoteToAdmin(int64_t id) const override;
    using AccountStore::ResetPassword;
    bool ResetPassword(int64_t id, std::string_view newPassword, std::string_view securityStamp) const override;
    bool RenewSecurityStamp(int64_t id) const override;

    // Writes `user` as it is, its id, hash and stamp included: for moving
    // accounts out of a cluster into an empty file.
    void Import(const AuthUser& user) const;

    // Goes up with every change this store makes (not with changes another
    // process makes to the file), before the changing operation returns.
    uint64_t ChangeCount() const override { return changes_.load(std::memory_order_acquire); }

private:
    SqliteConnectionPool::Lease Open() const;
    std::unique_lock<std::mutex> LockForChange() const { return std::unique_lock(changeMutex_); }
    void NoteUsersExist() const;
    void NoteChange() const { changes_.fetch_add(1, std::memory_order_acq_rel); }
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
    mutable std::atomic<uint64_t> changes_{0};
};

}  // namespace quorvel
