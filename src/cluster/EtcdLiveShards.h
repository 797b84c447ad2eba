#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cluster/EtcdClient.h"
#include "cluster/EtcdLeaseSlots.h"
#include "cluster/EtcdNonces.h"
#include "cluster/EtcdPrefixWatch.h"
#include "cluster/EtcdPutBatcher.h"
#include "federation/SharedHeartbeats.h"
#include "federation/ShardRegistry.h"

namespace quorvel {

class ShardActivityBook;

// The live shards of a cluster in etcd: each accepted heartbeat is put under
// "<prefix>live/<id>" with a lease that ends a timeout after it, and every
// appliance watches that prefix and admits what the others heard into its
// own registry. Leases are shared by the heartbeats of a few seconds, so a
// heartbeat costs one put, and the heartbeats that arrive together go to
// etcd as one transaction; an entry outlives its last heartbeat by the
// timeout plus at most that many seconds, and the registries prune by the
// heartbeat's own time anyway.
class EtcdLiveShards final : public SharedHeartbeats {
public:
    // A stamped heartbeat's nonce is taken in `nonces` in the transaction that stores the heartbeat.
    EtcdLiveShards(EtcdClient& client, const std::string& prefix, ShardRegistry& registry,
                   int32_t heartbeatTimeoutSeconds, ShardActivityBook* activity, EtcdNonces& nonces);
    ~EtcdLiveShards() override;

    boost::asio::awaitable<bool> PublishAsync(const RegisteredShard& shard, bool stamped,
                                              std::chrono::milliseconds limit, std::string nonce) override;

    // How long one lease takes new heartbeats, and over how many leases they are spread.
    static constexpr std::chrono::seconds LeaseTurn{5};
    static constexpr std::size_t LeaseSlots = 32;
    // Transactions of heartbeats on their way to etcd at once; the ones that
    // arrive meanwhile wait and go together in the next.
    static constexpr std::size_t PutsInFlight = 4;
    static constexpr std::size_t MostPutsPerBatch = 120;

private:
    // On the client's thread, like everything the batcher does.
    boost::asio::awaitable<bool> ShareAsync(std::string shardId, std::string value, std::string nonce);
    boost::asio::awaitable<std::vector<bool>> SendAsync(std::vector<EtcdBatchedPut> puts);
    boost::asio::awaitable<int64_t> GrantAsync(std::size_t slot);
    void Reload();
    void Take(const EtcdKeyValue& kv);

    EtcdClient& client_;
    const std::string livePrefix_;
    ShardRegistry& registry_;
    const int32_t timeoutSeconds_;
    ShardActivityBook* activity_;
    EtcdNonces& nonces_;
    // This process among the cluster's appliances: its own heartbeats come back through the watch.
    const std::string origin_;
    EtcdLeaseSlots leases_;
    EtcdPutBatcher batcher_;
    std::unique_ptr<EtcdPrefixWatch> watch_;
};

}  // namespace quorvel
