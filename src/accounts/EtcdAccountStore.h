#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountStore.h"
#include "accounts/PasswordHasher.h"
#include "cluster/EtcdPrefixWatch.h"

namespace quorvel {


// Operator accounts in etcd, shared by every appliance of a cluster. Each
// account is one JSON value under `prefix`accounts/users/<name>; a name's
// identity (AccountInputRules::Identity) holds a key of its own, so two
// look-alike names created at two appliances at once cannot both succeed.
// Every change is a transaction that compares the revisions it read and is
// tried again when another writer came between; a change that could leave no
// enabled SuperAdmin compares every enabled SuperAdmin's key, so of two
// appliances demoting the last two at once one succeeds and one is refused.
// A watch of the accounts makes ChangeCount count every appliance's changes,
// so the sessions here see a role, password or enabled change made at another
// appliance within a moment. An etcd that cannot be reached is thrown as
// SharedStateUnavailable; what it refuses, as the client's errors.
class EtcdAccountStore final : public AccountStore {
public:
    EtcdAccountStore(EtcdClient& etcd, std::string prefix, int passwordWorkFactor = PasswordHasher::WorkFactor);
    ~EtcdAccountStore() override;

    void Initialize() const override {}
    bool HasUsers() const override;
    bool UsersKnownToExist() const override;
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
    uint64_t ChangeCount() const override { return changes_.load(std::memory_order_acquire); }

    // Writes `user` as it is, its id and stamp included: for moving accounts
    // in. False when its name or a look-alike of it exists.
    bool Import(const AuthUser& user) const;

    std::string UsersPrefix() const { return prefix_ + "accounts/users/"; }
    std::string AccountsPrefix() const { return prefix_ + "accounts/"; }

    // Throws for a value that is not an account as this store writes it.
    static AuthUser Decode(const EtcdKeyValue& kv);
    static std::string Encode(const AuthUser& user);

private:
    struct Stored {
        AuthUser User;
        std::string Key;
        int64_t ModRevision = 0;
    };
    // Turns the account as read into the one to write; an account it leaves
    // as it was is not written, and the change still answers true.
    using Edit = std::function<void(AuthUser&)>;

    EtcdRange Range(const std::string& key, bool wholePrefix) const;
    bool Commit(EtcdTxn txn) const;
    std::vector<Stored> ReadAll() const;
    bool Change(int64_t id, bool keepsSuperAdmin, const Edit& edit) const;
    std::string UserKey(std::string_view username) const;
    std::string IdentityKey(std::string_view username) const;
    std::string LastIdKey() const { return prefix_ + "accounts/last-id"; }
    void NoteUsersExist() const;
    void NoteChange() const { changes_.fetch_add(1, std::memory_order_acq_rel); }

    EtcdClient& etcd_;
    std::string prefix_;
    int passwordWorkFactor_;
    mutable std::atomic<std::chrono::steady_clock::rep> usersSeenAt_{0};
    mutable std::atomic<uint64_t> changes_{0};
    // Last, so that it stops before anything it counts into goes.
    std::unique_ptr<EtcdPrefixWatch> watch_;
};

}  // namespace quorvel
