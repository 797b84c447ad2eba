#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cluster/EtcdClient.h"
#include "cluster/EtcdPrefixWatch.h"
#include "federation/KeyStore.h"

namespace quorvel {

// The key store in etcd, shared by the appliances of a cluster: the appliance
// record, each shard's credential and the order of the ids, each as its own
// key under "<prefix>keys/" in the file's own JSON form. A change reads them
// all at one revision and commits in one transaction that holds only while
// every key it rewrites (and the id order, when ids come or go) is still as
// it read it; otherwise it reads and applies the change again. A watch keeps
// the version readers get current, and tells ChangeCount; while etcd cannot
// be reached, readers keep the last version read and changes fail with
// SharedStateUnavailable.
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

private:
    struct Version {
        KeyStoreSnapshotPtr Snapshot;
        int64_t Revision = 0;
        bool Exists = false;
        // Key to mod revision and stored text, of every key read.
        std::map<std::string, std::pair<int64_t, std::string>> Keys;
    };

    Version Load();
    EtcdTxn Diff(const Version& start, const FederationKeysDocument& document) const;
    void NoteRevision(int64_t revision);

    EtcdClient& client_;
    const std::string keysPrefix_;
    const std::string applianceKey_;
    const std::string orderKey_;
    const std::string shardsPrefix_;
    const std::string location_;
    std::mutex changes_;
    std::mutex cacheMutex_;
    KeyStoreSnapshotPtr cached_;
    int64_t cachedRevision_ = -1;
    std::atomic<int64_t> seenRevision_{0};
    std::atomic<bool> watching_{false};
    std::unique_ptr<EtcdPrefixWatch> watch_;
};

}  // namespace quorvel
