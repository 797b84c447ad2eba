#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "accounts/AuditTrail.h"

namespace quorvel {

class EtcdClient;
struct EtcdKeyValue;

// The audit trail of every appliance of a cluster, in etcd: each entry a JSON
// value under `prefix`audit/entries/ with its id, zero-padded, ending the key,
// so that etcd's key order is the ids' order and a page is one range of keys.
// An id is the entry's time in milliseconds times a thousand, plus what it
// takes to be unique: each appliance rises past its own last id, and an id
// another appliance took first is found by the transaction that creates the
// key, so no key is written by every appliance. The trails of clusters from
// before, numbered by a counter from 1, sort before every such id. An etcd
// that cannot be reached is thrown as SharedStateUnavailable.
class EtcdAuditTrail final : public AuditTrail {
public:
    EtcdAuditTrail(EtcdClient& etcd, std::string prefix);

    int64_t Append(const AuditEntry& entry) const override;
    AuditPage Read(const AuditQuery& query) const override;
    int64_t RemoveOlderThan(UtcTime cutoff) const override;

    std::string EntriesPrefix() const { return prefix_ + "audit/entries/"; }
    std::string EntryKey(int64_t id) const;
    // The lowest id an entry of `time` may take.
    static int64_t FirstIdAt(UtcTime time);

private:
    int64_t NextId(const AuditEntry& entry) const;
    AuditPage ReadFiltered(const AuditQuery& query) const;
    std::vector<EtcdKeyValue> ReadChunk(const std::string& from, const std::string& end, bool descending) const;

    EtcdClient& etcd_;
    std::string prefix_;
    mutable std::atomic<int64_t> lastId_{0};
};

}  // namespace quorvel
