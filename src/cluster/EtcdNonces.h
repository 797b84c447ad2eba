#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "cluster/EtcdClient.h"
#include "cluster/EtcdLeaseSlots.h"
#include "federation/SharedNonces.h"

namespace quorvel {

// The stamped frames' nonces in etcd, each created under
// "<prefix>nonces/<id>/<nonce>" only if absent, with a lease of twice the
// frames' time window: the first appliance to take one wins, and etcd
// forgets it once no frame with it could pass the window.
class EtcdNonces final : public SharedNonces {
public:
    EtcdNonces(EtcdClient& client, const std::string& prefix, std::chrono::seconds window);

    bool TakeOnce(const std::string& shardId, std::string_view nonce) override;

    // The put that takes the nonce, with its lease, for a transaction that
    // makes it only while its key is absent. On the client's thread.
    boost::asio::awaitable<EtcdPut> ClaimAsync(const std::string& shardId, std::string_view nonce);
    // The lease for nonces now, granted when its slot has none. On the client's thread.
    boost::asio::awaitable<int64_t> LeaseAsync();
    // A claim's lease that etcd no longer has: its slot gets a new one.
    void Lost(int64_t lease) { leases_.Lost(lease); }

private:
    std::string Key(const std::string& shardId, std::string_view nonce) const;

    EtcdClient& client_;
    const std::string prefix_;
    const std::chrono::seconds window_;
    EtcdLeaseSlots leases_;
};

}  // namespace quorvel
