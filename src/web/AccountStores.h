#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/AccountStore.h"
#include "accounts/AuditTrail.h"
#include "accounts/SetupTokenManager.h"
#include "core/SecretSlot.h"
#include "web/EndedSessionStore.h"

namespace quorvel {

class EtcdClient;

// What the operators' sign-in keeps: the accounts, the audit trail, the
// first-run setup token, the session-sealing key and the ended sessions. One
// appliance keeps them in auth.db, two small files and its memory; the
// appliances of a cluster share them in etcd under the cluster's prefix.
struct AccountStores {
    std::unique_ptr<AccountStore> Accounts;
    std::unique_ptr<AuditTrail> Audit;
    std::unique_ptr<SetupTokenManager> SetupToken;
    // None: the key file in the data directory, and this process's memory.
    std::unique_ptr<SecretSlot> SessionKey;
    std::unique_ptr<EndedSessionStore> EndedSessions;

    // In `dataDirectory`; the accounts' and audit trail's tables are made ready.
    static AccountStores InFiles(const std::filesystem::path& dataDirectory);
    static AccountStores InEtcd(EtcdClient& etcd, const std::string& prefix);

    // Where each keeps its value under a cluster's prefix.
    static std::string SessionKeyKey(const std::string& prefix) { return prefix + "sessions/key"; }
    static std::string SetupTokenKey(const std::string& prefix) { return prefix + "setup/token"; }
};

}  // namespace quorvel
