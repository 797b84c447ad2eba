#include "federation/ShardRegistry.h"

#include <algorithm>

#include "core/Console.h"
#include "core/Text.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/FrameSignature.h"
#include "federation/HeartbeatFreshness.h"
#include "federation/ReservedNameRule.h"

namespace quorvel {

namespace {

int64_t UnixSeconds(UtcTime time) {
    int64_t seconds = time.Ticks / UtcTime::TicksPerSecond;
    if (time.Ticks % UtcTime::TicksPerSecond < 0) --seconds;
    return seconds;
}

std::string LiveKey(std::string_view shardId) { return Text::ToUpperInvariant(shardId); }

}  // namespace

ShardRegistry::ShardRegistry(const ProxyConfig& config, KeyStore& keys) : config_(config), keys_(keys) {
    RemoveLeftoverTemporaries();
    EnsureDefaultKeysFileExists();
    WarnAboutIdsDifferingOnlyInCase();
}

void ShardRegistry::RemoveLeftoverTemporaries() {
    const std::size_t removed = keys_.RemoveLeftovers();
    if (removed > 0) {
        Console::WriteLine("[Registry] Removed " + std::to_string(removed) +
                           " temporary file(s) that an interrupted save left beside '" + keys_.Location() + "'");
    }
}

void ShardRegistry::EnsureDefaultKeysFileExists() {
    if (keys_.CreateIfMissing()) {
        Console::WriteLine("[Registry] Created empty JSON key store at '" + keys_.Location() + "'");
    }
}

void ShardRegistry::WarnAboutIdsDifferingOnlyInCase() {
    KeyStoreSnapshotPtr store;
    try {
        store = keys_.Read();
    } catch (const KeyStoreFormatError&) {
        return;  // every frame reports it; the store is left as it is
    }
    for (const auto& [first, second] : FederationKeyManager::FindCaseCollisions(store->Document())) {
        Console::WriteLine("[Registry] Warning: shard ids '" + first + "' and '" + second +
                           "' differ only in letter case; their heartbeats share one live entry. Delete one of them.");
    }
}

bool ShardRegistry::IsReservedName(std::string_view name) const {
    return Text::IsNullOrWhiteSpace(name) || FindReservedName(config_.ReservedShardNames, name).has_value();
}

std::string ShardRegistry::ComputeSignature(std::string_view secretKey, std::string_view shardId,
                                            std::string_view shardName) {
    return FrameSignature::Legacy(secretKey, shardId, shardName);
}

bool ShardRegistry::SignatureIsGenuine(const std::string& shardId, std::string_view secret,
                                       std::string_view shardName, std::string_view signature,
                                       std::string_view signedText, bool& legacy) {
    // Without a secret anyone could compute the signature.
    if (secret.empty()) return false;
    if (StampedSignature::Claims(signature)) {
        legacy = false;
        std::optional<StampedSignature> stamped = StampedSignature::Parse(signature);
        if (!stamped || signedText.empty()) return false;
        const std::string expected = FrameSignature::HmacHex(
            secret, FrameSignature::StampedMessage(signedText, stamped->SecondsText, stamped->Nonce));
        if (!FrameSignature::MacMatches(expected, stamped->Mac)) return false;
        const int64_t now = UnixSeconds(UtcClock::Now());
        const int64_t skew = now > stamped->UnixSeconds ? now - stamped->UnixSeconds : stamped->UnixSeconds - now;
        if (skew > ReplayCache::WindowSeconds) return false;
        return replays_.TryRemember(shardId, stamped->Nonce, stamped->UnixSeconds, now);
    }
    legacy = true;
    if (config_.RequireSignedFrames) return false;
    return FrameSignature::MacMatches(FrameSignature::Legacy(secret, shardId, shardName), signature);
}

ShardRegistry::CredentialCheck ShardRegistry::CheckCredential(const KeyStoreSnapshot& store,
                                                              std::string_view shardId, std::string_view shardName,
                                                              std::string_view signature,
                                                              std::string_view signedText) {
    if (Text::IsNullOrWhiteSpace(shardId) || Text::IsNullOrWhiteSpace(signature)) {
        return {{false, "Unauthorized: Missing ShardId or cryptographic signature."}};
    }
    const std::string id(shardId);
    const ShardCredential* credential = store.FindShard(id);
    if (credential == nullptr || !credential->Enabled) {
        return {{false, "Unauthorized: ShardId '" + id + "' is not authorized or has been revoked."}};
    }
    const std::string authorizedName = credential->ShardName.value_or(std::string());
    if (authorizedName != shardName) {
        return {{false, "Unauthorized: ShardName '" + std::string(shardName) + "' does not match authorized name '" +
                            authorizedName + "'."}};
    }
    bool legacy = false;
    if (!SignatureIsGenuine(id, credential->SecretKey.value_or(std::string()), shardName, signature, signedText,
                            legacy)) {
        return {{false, "Unauthorized: Invalid HMAC signature for '" + id + "'."}};
    }
    return {{true, ""}, legacy};
}

Verdict ShardRegistry::VerifyFederationCredential(std::string_view shardId, std::string_view shardName,
                                                  std::string_view signature, std::string_view signedText) {
    if (Text::IsNullOrWhiteSpace(shardId) || Text::IsNullOrWhiteSpace(signature)) {
        return {false, "Unauthorized: Missing ShardId or cryptographic signature."};
    }
    KeyStoreSnapshotPtr store = keys_.Read();
    return CheckCredential(*store, shardId, shardName, signature, signedText).Result;
}

void ShardRegistry::RemoveLiveIfDisowned(const KeyStoreSnapshot& store, const RegisteredShard& frame,
                                         std::string_view signature, std::string_view signedText) {
    const std::string key = LiveKey(frame.ShardId);
    RegisteredShardPtr live;
    {
        std::lock_guard lock(mapMutex_);
        auto it = live_.find(key);
        if (it == live_.end()) return;
        live = it->second;
    }
    // The live entry's own spelling names the credential it was accepted under.
    const ShardCredential* credential = store.FindShard(live->ShardId);
    bool disowned = credential == nullptr || !credential->Enabled;
    if (!disowned && !Text::IsNullOrWhiteSpace(signature)) {
        bool legacy = false;
        disowned = SignatureIsGenuine(frame.ShardId, credential->SecretKey.value_or(std::string()), frame.ShardName,
                                      signature, signedText, legacy);
    }
    if (!disowned) return;
    std::lock_guard lock(mapMutex_);
    auto it = live_.find(key);
    if (it != live_.end() && it->second == live) {
        live_.erase(it);
        listingValid_ = false;
    }
}

void ShardRegistry::NoteLegacySignature(const std::string& shardId) {
    {
        std::lock_guard lock(legacyMutex_);
        if (!legacyNoted_.insert(shardId).second) return;
    }
    Console::WriteLine("[Registry] Shard '" + shardId + "' uses the legacy signature; update its bridge script.");
}

Verdict ShardRegistry::CheckFrame(const RegisteredShard& shard, std::string_view signature,
                                  std::string_view signedText) {
    if (IsReservedName(shard.ShardName)) {
        return {false, "Charter Violation (Article II): Shard name '" + shard.ShardName +
                           "' uses a reserved official name."};
    }
    if (!config_.RequireFederationAuth) return {true, ""};
    KeyStoreSnapshotPtr store = keys_.Read();
    CredentialCheck check;
    if (!shard.IsFederated) {
        check.Result = {false, ""};
    } else {
        check = CheckCredential(*store, shard.ShardId, shard.ShardName, signature, signedText);
    }
    if (!check.Result.Accepted) {
        RemoveLiveIfDisowned(*store, shard, signature, signedText);
        return check.Result;
    }
    if (check.Legacy) NoteLegacySignature(shard.ShardId);
    return check.Result;
}

void ShardRegistry::Admit(const RegisteredShardPtr& shard) {
    std::lock_guard lock(mapMutex_);
    auto [entry, inserted] = live_.try_emplace(LiveKey(shard->ShardId), shard);
    if (inserted) listingValid_ = false;
    if (!inserted && entry->second != shard) {
        RegisteredShard& existing = *entry->second;
        existing.LoadPercent.store(shard->LoadPercent.load(std::memory_order_relaxed), std::memory_order_relaxed);
        existing.TimeZone.store(shard->TimeZone.load(std::memory_order_relaxed), std::memory_order_relaxed);
        existing.SetLastHeartbeatUtc(UtcClock::Now());
    }
}

void ShardRegistry::PruneExpiredShards() {
    const UtcTime now = UtcClock::Now();
    std::vector<RegisteredShardPtr> pruned;
    {
        std::lock_guard lock(mapMutex_);
        for (auto it = live_.begin(); it != live_.end();) {
            if (!IsHeartbeatFresh(it->second->LastHeartbeatUtc(), now, config_.HeartbeatTimeoutSeconds)) {
                pruned.push_back(std::move(it->second));
                it = live_.erase(it);
                listingValid_ = false;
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
    std::lock_guard lock(mapMutex_);
    // Every login asks; the live set changes only when a shard comes or goes.
    if (!listingValid_) {
        listing_ = SortedByName(live_);
        listingValid_ = true;
    }
    return listing_;
}

std::vector<RegisteredShardPtr> ShardRegistry::SortedByName(const LiveShards& live) {
    // Each name upper-cased once rather than at every comparison. The bytes of
    // valid UTF-8 (which the upper-casing always writes) order as their code
    // points do, so this is the order CompareIgnoreCase gives.
    std::vector<std::pair<std::string, RegisteredShardPtr>> keyed;
    keyed.reserve(live.size());
    for (const auto& [key, shard] : live) keyed.emplace_back(Text::ToUpperInvariant(shard->ShardName), shard);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RegisteredShardPtr> shards;
    shards.reserve(keyed.size());
    for (auto& [upper, shard] : keyed) shards.push_back(std::move(shard));
    return shards;
}

}  // namespace quorvel
