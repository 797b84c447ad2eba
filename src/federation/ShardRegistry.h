#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ProxyConfig.h"
#include "federation/RegisteredShard.h"

namespace quorvel {

// A refusal a peer or operator must see: accepted, or not with a reason.
struct Verdict {
    bool Accepted = false;
    std::string Reason;
};

// The live registry of shards heard from recently.
class ShardRegistry {
public:
    // Creates the key store file when it is missing.
    explicit ShardRegistry(const ProxyConfig& config);

    // Blocks on the key store: call it from the blocking pool.
    Verdict TryRegisterOrUpdate(const RegisteredShardPtr& shard, std::string_view signature);
    // Prunes, then the live records sorted by name ignoring case. Never blocks on files.
    std::vector<RegisteredShardPtr> GetActiveShards();
    bool IsReservedName(std::string_view name) const;
    Verdict VerifyFederationCredential(std::string_view shardId, std::string_view shardName,
                                       std::string_view signature) const;

    // HMAC-SHA256 keyed by the secret's text over "id:name", as upper-case hex.
    static std::string ComputeSignature(std::string_view secretKey, std::string_view shardId,
                                        std::string_view shardName);

private:
    void PruneExpiredShards();
    void EnsureDefaultKeysFileExists();
    void RemoveLive(const std::string& shardId);

    const ProxyConfig& config_;
    mutable std::mutex mapMutex_;
    // Keyed by the upper-cased id; the record keeps its first spelling.
    std::unordered_map<std::string, RegisteredShardPtr> live_;
};

}  // namespace quorvel
