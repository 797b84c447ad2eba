/*
 * Keeps one secret under a single etcd key. Creating it is a compare-and-put, so of several
 * callers at once one writes and the others read what it wrote.
 */
#include "accounts/EtcdSecretSlot.h"

#include "cluster/EtcdClient.h"
#include "cluster/SharedStateCall.h"

namespace quorvel {

std::optional<std::string> EtcdSecretSlot::Read() const {
    auto found = CallShared([this] { return etcd_.Range(key_, false); });
    if (found.Values.empty()) return std::nullopt;
    return std::move(found.Values.front().Value);
}

std::string EtcdSecretSlot::CreateIfAbsent(const std::string& candidate) const {
    for (;;) {
        EtcdTxn txn;
        // To etcd a modification revision of 0 means that the key does not exist.
        txn.Compares = {{key_, 0}};
        txn.Puts = {{key_, candidate}};
        if (CallShared([&] { return etcd_.Txn(std::move(txn)).Succeeded; })) return candidate;
        // Removed again between the two steps: try once more.
        if (auto stored = Read()) return *stored;
    }
}

void EtcdSecretSlot::Remove() const {
    CallShared([this] { return etcd_.Delete(EtcdDelete{key_}); });
}

}  // namespace quorvel
