#pragma once

#include <string>

#include "accounts/AuditTrail.h"

namespace quorvel {

class EtcdClient;

// The audit trail of every appliance of a cluster, in etcd: each entry a JSON
// value under `prefix`audit/entries/ with its id, zero-padded, ending the key,
// so that etcd's key order is the ids' order. Ids come from a counter key
// taken in the same transaction as the entry. An etcd that cannot be reached
// is thrown as SharedStateUnavailable.
class EtcdAuditTrail final : public AuditTrail {
public:
    EtcdAuditTrail(EtcdClient& etcd, std::string prefix);

    int64_t Append(const AuditEntry& entry) const override;
    AuditPage Read(const AuditQuery& query) const override;
    int64_t RemoveOlderThan(UtcTime cutoff) const override;

    std::string EntriesPrefix() const { return prefix_ + "audit/entries/"; }
    std::string EntryKey(int64_t id) const;

private:
    std::vector<AuditEntry> ReadAll() const;

    EtcdClient& etcd_;
    std::string prefix_;
};

}  // namespace quorvel
