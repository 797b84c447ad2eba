/*
 * Copies an appliance's keys, accounts, audit entries and secrets between its local files and an
 * etcd prefix, in either direction. HandleCommand picks the direction from the first argument and
 * turns the Outcome into a printed line and an exit code. Both directions first check that the
 * target is free, then copy the key store, the accounts, the audit trail and last the secrets. The
 * source is only read, so it can still be used after the move.
 */
#include "web/ClusterMove.h"

#include <algorithm>

#include "accounts/AuthStore.h"
#include "accounts/EtcdAccountStore.h"
#include "accounts/EtcdAuditTrail.h"
#include "accounts/EtcdSecretSlot.h"
#include "accounts/SetupTokenManager.h"
#include "accounts/SqliteAuditTrail.h"
#include "cluster/EtcdClient.h"
#include "cluster/EtcdKeyStore.h"
#include "core/Console.h"
#include "core/FileSecretSlot.h"
#include "federation/FileKeyStore.h"
#include "web/AccountStores.h"
#include "web/WebServerOptions.h"

namespace quorvel::ClusterMove {

namespace {

// Oldest first, so the entries keep their order under their new ids.
std::vector<AuditEntry> AllEntries(const AuditTrail& trail) {
    // The trail gives its newest entry first, so a page with ids 3, 2, 1 is returned as 1, 2, 3.
    // The largest page size asks for the whole trail at once.
    AuditQuery query;
    query.PageSize = INT32_MAX;
    auto entries = trail.Read(query).Entries;
    return {entries.rbegin(), entries.rend()};
}

// Every shard in its order, the appliance record as it is; in as many
// changes as the target takes shards at once.
void CopyKeys(KeyStore& from, KeyStore& to) {
    const FederationKeysDocument source = from.Read()->Document();
    // At least one shard per change: a zero would leave `next` where it is and the loop would not
    // end.
    const std::size_t most = std::max<std::size_t>(1, to.MostShardsPerChange());
    std::size_t next = 0;
    // The body runs once even without shards, so the appliance record is still copied. Five shards
    // with `most` at 2 go over as 0 to 1, 2 to 3, and 4 alone.
    do {
        // Taking the minimum with what is left, before adding, keeps the sum from overflowing when
        // `most` is very large.
        const std::size_t end = next + std::min(most, source.Shards.size() - next);
        // The edit only reads `next` and `end`, which move on after Modify has returned, so
        // running it again would add the same shards.
        to.Modify([&](KeyStoreEdit& edit) {
            edit.Appliance() = source.Appliance;
            for (std::size_t i = next; i < end; ++i) edit.AddShard(source.Shards[i].first, source.Shards[i].second);
            return true;
        });
        next = end;
    } while (next < source.Shards.size());
}

void CopySecret(const SecretSlot& from, const SecretSlot& to) {
    // A missing source value, such as no pending setup token, leaves the target as it is.
    if (auto value = from.Read()) to.CreateIfAbsent(*value);
}

// Only 1 takes the singular: "1 key", but "0 keys" and "2 keys".
std::string Counted(std::size_t count, const char* one, const char* more) {
    return std::to_string(count) + " " + (count == 1 ? one : more);
}

// The file names come from the defaults of the code that owns them, all inside the data directory.
struct FileSide {
    explicit FileSide(const Where& where)
        : Database((where.DataDirectory / "auth.db").string()),
          SessionKey((where.DataDirectory / WebServerOptions{}.SessionKeyFile).string()),
          SetupToken((where.DataDirectory / SetupTokenManager::DefaultFileName).string()) {}
    std::string Database;
    FileSecretSlot SessionKey;
    FileSecretSlot SetupToken;
};

}  // namespace

Outcome CopyIntoEtcd(EtcdClient& etcd, const Where& where) {
    // This check gives the operator a count; the claim that settles a race is CreateIfMissing
    // below.
    const auto present = etcd.Range(where.Prefix, true).Values.size();
    if (present > 0) {
        return {false, "[Cluster] Refused: etcd already holds " + Counted(present, "key", "keys") + " under " + where.Prefix +
                           "; moving in needs an empty prefix. Nothing was copied."};
    }
    FileSide files(where);
    FileKeyStore fileKeys(where.KeysFile);
    EtcdKeyStore etcdKeys(etcd, where.Prefix);
    // Taken in one transaction: of two moves (or a move and an appliance's
    // start) that both found the prefix empty, only one goes on.
    if (!etcdKeys.CreateIfMissing()) {
        return {false, "[Cluster] Refused: the key store under " + where.Prefix +
                           " was made by someone else while this move began; moving in needs an empty prefix. "
                           "Nothing was copied."};
    }
    CopyKeys(fileKeys, etcdKeys);

    std::size_t accounts = 0;
    std::size_t entries = 0;
    // Without a database there are no accounts or entries to move, and both counts stay 0. The
    // keys and secrets are copied all the same.
    if (std::filesystem::exists(files.Database)) {
        AuthStore fileAccounts(files.Database);
        fileAccounts.Initialize();
        EtcdAccountStore etcdAccounts(etcd, where.Prefix);
        // Adds up what Import reports, so the final line counts accounts taken over rather than
        // accounts read.
        for (const auto& user : fileAccounts.GetUsers()) accounts += etcdAccounts.Import(user);
        SqliteAuditTrail fileAudit(files.Database);
        fileAudit.Initialize();
        EtcdAuditTrail etcdAudit(etcd, where.Prefix);
        for (const auto& entry : AllEntries(fileAudit)) {
            etcdAudit.Append(entry);
            ++entries;
        }
    }
    CopySecret(files.SessionKey, EtcdSecretSlot(etcd, AccountStores::SessionKeyKey(where.Prefix)));
    CopySecret(files.SetupToken, EtcdSecretSlot(etcd, AccountStores::SetupTokenKey(where.Prefix)));
    return {true, "[Cluster] Copied " + Counted(fileKeys.Read()->Document().Shards.size(), "shard", "shards") + ", " +
                      Counted(accounts, "operator account", "operator accounts") + " and " + Counted(entries, "audit entry", "audit entries") +
                      " into etcd under " + where.Prefix + ". The files are left as they were."};
}

Outcome CopyOutOfEtcd(EtcdClient& etcd, const Where& where) {
    FileSide files(where);
    // All three paths are checked before the first write, so a refusal leaves nothing half done.
    // The setup token file is not among them, because an existing one is simply kept further down.
    for (const std::string& path : {where.KeysFile, files.Database, files.SessionKey.Location()}) {
        if (std::filesystem::exists(path)) {
            return {false, "[Cluster] Refused: " + path +
                               " exists; moving out writes new files only. Nothing was copied."};
        }
    }
    EtcdKeyStore etcdKeys(etcd, where.Prefix);
    FileKeyStore fileKeys(where.KeysFile);
    CopyKeys(etcdKeys, fileKeys);

    AuthStore fileAccounts(files.Database);
    fileAccounts.Initialize();
    const auto users = EtcdAccountStore(etcd, where.Prefix).GetUsers();
    for (const auto& user : users) fileAccounts.Import(user);
    SqliteAuditTrail fileAudit(files.Database);
    fileAudit.Initialize();
    const auto entries = AllEntries(EtcdAuditTrail(etcd, where.Prefix));
    for (const auto& entry : entries) fileAudit.Append(entry);
    CopySecret(EtcdSecretSlot(etcd, AccountStores::SessionKeyKey(where.Prefix)), files.SessionKey);
    // A token file already in place stays valid for this appliance and does not stop the move.
    if (!std::filesystem::exists(files.SetupToken.Location())) {
        CopySecret(EtcdSecretSlot(etcd, AccountStores::SetupTokenKey(where.Prefix)), files.SetupToken);
    }
    return {true, "[Cluster] Wrote " + Counted(etcdKeys.Read()->Document().Shards.size(), "shard", "shards") + ", " +
                      Counted(users.size(), "operator account", "operator accounts") + " and " + Counted(entries.size(), "audit entry", "audit entries") +
                      " from etcd under " + where.Prefix + " to " + where.KeysFile + " and " + files.Database +
                      ". etcd is left as it was."};
}

// None tells the caller that the arguments are not for this code and that it should go on.
// Otherwise 0 means copied and 1 refused. Only the first argument is looked at, and exceptions
// from the stores pass through to the caller.
std::optional<int> HandleCommand(const std::vector<std::string>& arguments, const Where& where, EtcdClient* etcd) {
    if (arguments.empty()) return std::nullopt;
    const std::string& command = arguments.front();
    if (command != CopyIntoEtcdCommand && command != CopyOutOfEtcdCommand) return std::nullopt;
    // A null client means there is no cluster to copy to or from; it must be ruled out before the
    // dereference below.
    if (!etcd) {
        Console::WriteErrorLine(ClusterOnlyRefusal(command));
        return 1;
    }
    const Outcome outcome = command == CopyIntoEtcdCommand ? CopyIntoEtcd(*etcd, where) : CopyOutOfEtcd(*etcd, where);
    if (outcome.Done) {
        Console::WriteLine(outcome.Line);
        return 0;
    }
    Console::WriteErrorLine(outcome.Line);
    return 1;
}

}  // namespace quorvel::ClusterMove
