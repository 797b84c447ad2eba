#include "accounts/EtcdSecretSlot.h"

#include <system_error>

#include "cluster/EtcdClient.h"
#include "core/SharedStateError.h"

namespace quorvel {

namespace {

template <typename Work>
auto Shared(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const EtcdUnavailableError& e) {
        throw std::system_error(SharedStateUnavailable(), e.what());
    }
}

}  // namespace

std::optional<std::string> EtcdSecretSlot::Read() const {
    auto found = Shared([this] { return etcd_.Range(key_, false); });
    if (found.Values.empty()) return std::nullopt;
    return std::move(found.Values.front().Value);
}

std::string EtcdSecretSlot::CreateIfAbsent(const std::string& candidate) const {
    for (;;) {
        EtcdTxn txn;
        txn.Compares = {{key_, 0}};
        txn.Puts = {{key_, candidate}};
        if (Shared([&] { return etcd_.Txn(std::move(txn)).Succeeded; })) return candidate;
        // Removed again between the two steps: try once more.
        if (auto stored = Read()) return *stored;
    }
}

void EtcdSecretSlot::Remove() const {
    Shared([this] { return etcd_.Delete(EtcdDelete{key_}); });
}

}  // namespace quorvel
