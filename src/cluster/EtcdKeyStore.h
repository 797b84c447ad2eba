#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "cluster/EtcdClient.h"
#include "cluster/EtcdKeyMirror.h"
#include "cluster/EtcdPrefixWatch.h"
#include "federation/KeyStore.h"

namespace quorvel {

// The key store in etcd, shared by the appliances of a cluster: the appliance
// record, each shard's credential and the order of the ids, each as its own
// key under "<prefix>keys/" in the file's own JSON form. A change starts from
// the version this appliance holds and commits in one transaction that holds
// only while every key it rewrites (and the id order, when ids come or go) is
// still as it was; otherwise it reads them all afresh and applies the change
// again. A watch feeds each changed key into the version readers get, which
// is rebuilt from the entries already parsed plus the changed ones, so a
// change of one shard among thousands costs little more than that shard;
// the store is read whole only at start, after the watch was broken, or
// when a change lost. While etcd cannot be reached, readers keep the last
// version and changes fail with SharedStateUnavailable.
class EtcdKeyStore final : public KeyStore {
public:
    EtcdKeyStore(EtcdClient& client, const std::string& prefix);
    ~EtcdKeyStore() override;

    KeyStoreSnapshotPtr Read() override;
    // `change` may run more than once, each time on a fresh version.
    bool Modify(const Change& change) override;
    bool CreateIfMissing() override;
    std::size_t RemoveLeftovers() override { return 0; }
    std::optional<uint64_t> ChangeCount() override;
    const std::string& Location() const override { return location_; }
    // etcd takes at most 128 compares and 128 writes in one transaction (its
    // --max-txn-ops); each shard takes one of each, and the appliance record
    // and the id order may take one more.
    std::size_t MostShardsPerChange() const override { return 120; }

private:
    struct Version {
        KeyStoreSnapshotPtr Snapshot;
        bool Exists = false;
        // Key to mod revision and stored text, of every key there is.
        std::map<std::string, std::pair<int64_t, std::string>> Keys;
    };
    struct ParsedShard {
        int64_t ModRevision = 0;
        ShardCredential Credential;
    };

    // The version held when the watch keeps it current; read afresh otherwise.
    Version Current();
    // Reads every key afresh into the version held.
    Version Load();
    void ReadIntoMirror();
    Version VersionLocked();
    KeyStoreSnapshotPtr SnapshotLocked();
    FederationKeysDocument BuildDocumentLocked();
    bool MirrorCurrentLocked() const;
    void Committed(const EtcdTxn& txn, int64_t revision);
    EtcdTxn Diff(const Version& start, const FederationKeysDocument& document) const;
    void NoteRevision(int64_t revision);

    EtcdClient& client_;
    const std::string keysPrefix_;
    const std::string applianceKey_;
    const std::string orderKey_;
    const std::string shardsPrefix_;
    const std::string location_;
    std::mutex changes_;
    // One whole read at a time; readers that waited on one use it.
    std::mutex reads_;
    std::mutex mirrorMutex_;
    EtcdKeyMirror mirror_;
    // Whole reads asked for (at start, and each time the watch stopped or
    // missed changes) and done; the mirror is current while they match and
    // the watch runs.
    uint64_t readsWanted_ = 1;
    uint64_t readsDone_ = 0;
    // Whole reads tried, whether or not they got through.
    uint64_t readAttempts_ = 0;
    // Of the mirror as it is; none when a change since must be built in.
    KeyStoreSnapshotPtr snapshot_;
    // By the mirror's entry, which keeps its place for as long as the mirror
    // lives: a deleted key stays as an entry without text.
    std::unordered_map<const EtcdKeyMirror::Entry*, ParsedShard> parsed_;
    std::optional<std::pair<int64_t, ApplianceMetadata>> parsedAppliance_;
    std::atomic<int64_t> seenRevision_{0};
    std::atomic<bool> watching_{false};
    std::unique_ptr<EtcdPrefixWatch> watch_;
};

}  // namespace quorvel
