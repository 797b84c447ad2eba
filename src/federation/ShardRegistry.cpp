#include "federation/ShardRegistry.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "core/Console.h"
#include "core/Text.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"

namespace quorvel {

ShardRegistry::ShardRegistry(const ProxyConfig& config) : config_(config) { EnsureDefaultKeysFileExists(); }

void ShardRegistry::EnsureDefaultKeysFileExists() {
    const std::string& path = config_.FederationKeysFile;
    if (std::filesystem::exists(std::filesystem::path(path))) return;
    FederationKeysDocument document;
    FederationKeyManager::Save(path, document);
    Console::WriteLine("[Registry] Created empty JSON key store at '" + path + "'");
}

bool ShardRegistry::IsReservedName(std::string_view name) const {
    if (Text::IsNullOrWhiteSpace(name)) return true;
    for (const auto& reserved : config_.ReservedShardNames) {
        if (Text::ContainsIgnoreCase(name, reserved)) return true;
    }
    return false;
}

std::string ShardRegistry::ComputeSignature(std::string_view secretKey, std::string_view shardId,
                                            std::string_view shardName) {
    std::string message;
    message.reserve(shardId.size() + 1 + shardName.size());
    message.append(shardId).append(":").append(shardName);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secretKey.data(), static_cast<int>(secretKey.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 computation failed");
    }
    return Text::HexUpper(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Verdict ShardRegistry::VerifyFederationCredential(std::string_view shardId, std::string_view shardName,
                                                  std::string_view signature) const {
    if (Text::IsNullOrWhiteSpace(shardId) || Text::IsNullOrWhiteSpace(signature)) {
        return {false, "Unauthorized: Missing ShardId or cryptographic signature."};
    }
    std::string id(shardId);
    auto document = FederationKeyManager::Load(config_.FederationKeysFile);
    const ShardCredential* credential = document.FindShard(id);
    if (credential == nullptr || !credential->Enabled) {
        return {false, "Unauthorized: ShardId '" + id + "' is not authorized or has been revoked."};
    }
    const std::string authorizedName = credential->ShardName.value_or(std::string());
    if (authorizedName != shardName) {
        return {false, "Unauthorized: ShardName '" + std::string(shardName) + "' does not match authorized name '" +
                           authorizedName + "'."};
    }
    const std::string secret = credential->SecretKey.value_or(std::string());
    Verdict invalid{false, "Unauthorized: Invalid HMAC signature for '" + id + "'."};
    // Without a secret anyone could compute the signature.
    if (secret.empty()) return invalid;
    std::string expected = ComputeSignature(secret, id, shardName);
    if (!Text::ConstantTimeEquals(expected, Text::ToUpperInvariant(signature))) return invalid;
    return {true, ""};
}

void ShardRegistry::RemoveLive(const std::string& shardId) {
    std::string key = Text::ToUpperInvariant(shardId);
    std::lock_guard lock(mapMutex_);
    live_.erase(key);
}

Verdict ShardRegistry::TryRegisterOrUpdate(const RegisteredShardPtr& shard, std::string_view signature) {
    if (IsReservedName(shard->ShardName)) {
        return {false, "Charter Violation (Article II): Shard name '" + shard->ShardName +
                           "' uses a reserved official name."};
    }
    if (config_.RequireFederationAuth) {
        if (!shard->IsFederated) {
            RemoveLive(shard->ShardId);
            return {false, ""};
        }
        Verdict credential = VerifyFederationCredential(shard->ShardId, shard->ShardName, signature);
        if (!credential.Accepted) {
            RemoveLive(shard->ShardId);
            return credential;
        }
    }

    UtcTime heartbeat = UtcClock::Now();
    shard->SetLastHeartbeatUtc(heartbeat);
    FederationKeyManager::RecordHeartbeat(config_.FederationKeysFile, shard->ShardId, heartbeat,
                                          shard->LoadPercent.load(std::memory_order_relaxed), shard->CurrentPlayers);

    std::string key = Text::ToUpperInvariant(shard->ShardId);
    std::lock_guard lock(mapMutex_);
    auto [entry, inserted] = live_.try_emplace(std::move(key), shard);
    if (!inserted && entry->second != shard) {
        RegisteredShard& existing = *entry->second;
        existing.LoadPercent.store(shard->LoadPercent.load(std::memory_order_relaxed), std::memory_order_relaxed);
        existing.TimeZone.store(shard->TimeZone.load(std::memory_order_relaxed), std::memory_order_relaxed);
        existing.SetLastHeartbeatUtc(UtcClock::Now());
    }
    return {true, ""};
}

void ShardRegistry::PruneExpiredShards() {
    UtcTime cutoff = UtcClock::Now().AddSeconds(-static_cast<double>(config_.HeartbeatTimeoutSeconds));
    std::vector<RegisteredShardPtr> pruned;
    {
        std::lock_guard lock(mapMutex_);
        for (auto it = live_.begin(); it != live_.end();) {
            if (it->second->LastHeartbeatUtc() < cutoff) {
                pruned.push_back(std::move(it->second));
                it = live_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& shard : pruned) {
        Console::WriteLine("[Registry] Pruned stale shard: " + shard->ShardName + " (" + shard->ShardId + ")");
    }
}

std::vector<RegisteredShardPtr> ShardRegistry::GetActiveShards() {
    PruneExpiredShards();
    std::vector<RegisteredShardPtr> shards;
    {
        std::lock_guard lock(mapMutex_);
        shards.reserve(live_.size());
        for (const auto& [key, shard] : live_) shards.push_back(shard);
    }
    std::stable_sort(shards.begin(), shards.end(), [](const RegisteredShardPtr& a, const RegisteredShardPtr& b) {
        return Text::CompareIgnoreCase(a->ShardName, b->ShardName) < 0;
    });
    return shards;
}

}  // namespace quorvel
