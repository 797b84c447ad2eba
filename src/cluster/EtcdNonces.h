#pragma once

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

private:
    EtcdLeaseSlots::Pick Lease();

    EtcdClient& client_;
    const std::string prefix_;
    const std::chrono::seconds window_;
    EtcdLeaseSlots leases_;
};

}  // namespace quorvel
