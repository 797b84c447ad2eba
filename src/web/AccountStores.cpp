/*
 * Assembles the stores behind the operators' sign-in, either from local files or from a shared
 * etcd. Both functions fill the same struct, so callers work with the interfaces. The file form
 * leaves SessionKey and EndedSessions null, which callers must check.
 */
#include "web/AccountStores.h"

#include "accounts/AuthStore.h"
#include "accounts/EtcdAccountStore.h"
#include "accounts/EtcdAuditTrail.h"
#include "accounts/EtcdSecretSlot.h"
#include "accounts/SqliteAuditTrail.h"
#include "web/EtcdEndedSessions.h"

namespace quorvel {

AccountStores AccountStores::InFiles(const std::filesystem::path& dataDirectory) {
    AccountStores stores;
    // Accounts and audit trail share this one database file, and each prepares its own tables.
    const std::string database = (dataDirectory / "auth.db").string();
    stores.Accounts = std::make_unique<AuthStore>(database);
    stores.Accounts->Initialize();
    // Kept under its concrete type until Initialize has run, then handed over as an AuditTrail.
    auto audit = std::make_unique<SqliteAuditTrail>(database);
    audit->Initialize();
    stores.Audit = std::move(audit);
    stores.SetupToken =
        std::make_unique<SetupTokenManager>((dataDirectory / SetupTokenManager::DefaultFileName).string());
    return stores;
}

// The prefix is joined to key names as it stands, so it must bring its own separator: "a/" gives
// "a/setup/token".
AccountStores AccountStores::InEtcd(EtcdClient& etcd, const std::string& prefix) {
    AccountStores stores;
    stores.Accounts = std::make_unique<EtcdAccountStore>(etcd, prefix);
    stores.Audit = std::make_unique<EtcdAuditTrail>(etcd, prefix);
    stores.SetupToken = std::make_unique<SetupTokenManager>(std::make_shared<EtcdSecretSlot>(etcd, SetupTokenKey(prefix)));
    stores.SessionKey = std::make_unique<EtcdSecretSlot>(etcd, SessionKeyKey(prefix));
    stores.EndedSessions = std::make_unique<EtcdEndedSessions>(etcd, prefix);
    return stores;
}

}  // namespace quorvel
