#include "federation/FederationKeyManager.h"

#include <algorithm>
#include <unordered_map>

#include "core/Random.h"
#include "core/Text.h"
#include "federation/ShardIdRule.h"

namespace quorvel {

namespace {

void Describe(ShardCredential& shard, const ShardMetadata& metadata) {
    shard.Description = metadata.Description.value_or(std::string());
    shard.Website = metadata.Website.value_or(std::string());
    shard.Discord = metadata.Discord.value_or(std::string());
    shard.Era = metadata.Era.value_or(std::string());
    shard.Ruleset = metadata.Ruleset.value_or(std::string());
    shard.PublishDirectory = metadata.PublishDirectory;
    shard.EmulatorType = metadata.EmulatorType.value_or(std::string(ShardCredential::DefaultEmulatorType));
    shard.PublicIp = metadata.PublicIp.value_or(std::string());
    shard.LoginPort = metadata.LoginPort;
    shard.GamePort = metadata.GamePort;
    shard.LoginsPerMinute = metadata.LoginsPerMinute;
}

// True when the pin changed.
bool Pin(ShardCredential& shard, const std::optional<std::string>& address) {
    if (!address || shard.HeartbeatAddress.value_or(std::string()) == *address) return false;
    shard.HeartbeatAddress = *address;
    return true;
}

}  // namespace

AddShardResult FederationKeyManager::AddOrRotateShard(const ShardAuthorization& authorization) {
    const std::string& shardId = authorization.ShardId;
    AddShardResult result;
    store_.Modify([&](KeyStoreEdit& edit) {
        result = AddShardResult{};
        ShardCredential* shard = edit.FindShard(shardId);
        if (shard == nullptr) {
            if (auto refused = CheckNewShardId(shardId)) {
                result.Error = std::move(*refused);
                return false;
            }
            if (auto existing = FindCaseCollision(edit.Document(), shardId)) {
                result.Error = CaseCollisionMessage(shardId, *existing);
                return false;
            }
            ShardCredential added;
            added.SecretKey = Random::HexUpper(32);
            shard = &edit.AddShard(shardId, std::move(added));
        } else {
            result.FormerName = shard->ShardName.value_or(std::string());
            result.Restored = !shard->Enabled;
        }
        shard->ShardName = authorization.ShardName;
        shard->Enabled = true;
        if (authorization.Metadata) {
            const std::optional<uint32_t> former = shard->LoginsPerMinute;
            Describe(*shard, *authorization.Metadata);
            result.LoginBudgetChanged = shard->LoginsPerMinute != former;
            result.HeartbeatAddressChanged = Pin(*shard, authorization.Metadata->HeartbeatAddress);
        }
        result.Secret = shard->SecretKey.value_or(std::string());
        result.Added = true;
        return true;
    });
    return result;
}

// True means that the shard was found, not that the flag differed: revoking a revoked shard still
// counts as a change.
bool FederationKeyManager::SetEnabled(const std::string& shardId, bool enabled) {
    return store_.Modify([&](KeyStoreEdit& edit) {
        ShardCredential* shard = edit.FindShard(shardId);
        if (shard == nullptr) return false;
        shard->Enabled = enabled;
        return true;
    });
}

bool FederationKeyManager::RevokeShard(const std::string& shardId) { return SetEnabled(shardId, false); }

bool FederationKeyManager::RestoreShard(const std::string& shardId) { return SetEnabled(shardId, true); }

// The secret goes with the entry, whereas a revoked shard keeps its own; adding the id again later
// draws a new one.
bool FederationKeyManager::DeleteShard(const std::string& shardId) {
    return store_.Modify([&](KeyStoreEdit& edit) { return edit.RemoveShard(shardId); });
}

bool FederationKeyManager::AllowLegacyFrames(const std::string& shardId) {
    return store_.Modify([&](KeyStoreEdit& edit) {
        ShardCredential* shard = edit.FindShard(shardId);
        if (shard == nullptr) return false;
        // Holds only until the next stamped heartbeat, which sets the flag again in
        // RecordHeartbeats.
        shard->StampedFramesOnly = false;
        return true;
    });
}

bool FederationKeyManager::SetShardLoginBudget(const std::string& shardId, std::optional<uint32_t> loginsPerMinute) {
    return store_.Modify([&](KeyStoreEdit& edit) {
        ShardCredential* shard = edit.FindShard(shardId);
        if (shard == nullptr) return false;
        shard->LoginsPerMinute = loginsPerMinute;
        return true;
    });
}

bool FederationKeyManager::SetHeartbeatAddress(const std::string& shardId, const std::string& address) {
    return store_.Modify([&](KeyStoreEdit& edit) {
        ShardCredential* shard = edit.FindShard(shardId);
        if (shard == nullptr) return false;
        Pin(*shard, address);
        return true;
    });
}

bool FederationKeyManager::SetShardEmulator(const std::string& shardId, const std::string& emulatorType) {
    return store_.Modify([&](KeyStoreEdit& edit) {
        ShardCredential* shard = edit.FindShard(shardId);
        if (shard == nullptr) return false;
        shard->EmulatorType = emulatorType;
        return true;
    });
}

bool FederationKeyManager::SetShardEndpoints(const std::string& shardId, const std::string& publicIp,
                                             int32_t loginPort, int32_t gamePort) {
    return store_.Modify([&](KeyStoreEdit& edit) {
        ShardCredential* shard = edit.FindShard(shardId);
        if (shard == nullptr) return false;
        shard->PublicIp = publicIp;
        shard->LoginPort = loginPort;
        shard->GamePort = gamePort;
        return true;
    });
}

std::optional<ShardCredential> FederationKeyManager::GetShard(const std::string& shardId) {
    KeyStoreSnapshotPtr snapshot = store_.Read();
    const ShardCredential* shard = snapshot->FindShard(shardId);
    if (shard == nullptr) return std::nullopt;
    // Copied out, because `shard` points into the snapshot, which this function may be the last to
    // hold.
    return *shard;
}

void FederationKeyManager::RecordHeartbeats(const std::vector<HeartbeatRecord>& heartbeats) {
    // Each heartbeat stands alone: a batch larger than one change may hold goes in parts.
    const std::size_t most = std::max<std::size_t>(1, store_.MostShardsPerChange());
    for (std::size_t from = 0; from < heartbeats.size(); from += most) {
        const std::size_t to = from + std::min(most, heartbeats.size() - from);
        store_.Modify([&](KeyStoreEdit& edit) {
            bool any = false;
            for (std::size_t i = from; i < to; ++i) {
                const HeartbeatRecord& heartbeat = heartbeats[i];
                ShardCredential* shard = edit.FindShard(heartbeat.ShardId);
                if (shard == nullptr) continue;
                shard->LastHeartbeatUtc = heartbeat.Heartbeat;
                shard->LastLoadPercent = heartbeat.LoadPercent;
                shard->CurrentPlayers = heartbeat.CurrentPlayers;
                if (heartbeat.Stamped) shard->StampedFramesOnly = true;
                shard->LiveEntry = heartbeat.Live;
                any = true;
            }
            return any;
        });
    }
}

bool FederationKeyManager::ShardIdsCollide(std::string_view a, std::string_view b) {
    return Text::ToUpperInvariant(a) == Text::ToUpperInvariant(b);
}

std::optional<std::string> FederationKeyManager::FindCaseCollision(const FederationKeysDocument& document,
                                                                   std::string_view shardId) {
    const std::string key = Text::ToUpperInvariant(shardId);
    for (const auto& [id, shard] : document.Shards) {
        // The exact id is passed over so that an entry never collides with itself: with "Alpha"
        // stored, "ALPHA" finds it and "Alpha" finds nothing.
        if (id != shardId && Text::ToUpperInvariant(id) == key) return id;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> FederationKeyManager::FindCaseCollisions(
    const FederationKeysDocument& document) {
    std::unordered_map<std::string, std::vector<const std::string*>> byKey;
    // Points at map values, which stay in place when an unordered_map rehashes.
    std::vector<const std::vector<const std::string*>*> groups;
    for (const auto& [id, shard] : document.Shards) {
        auto& group = byKey[Text::ToUpperInvariant(id)];
        // Tested before the push, so size 1 means that this id is the group's second: each
        // colliding group is listed once, a lone id never.
        if (group.size() == 1) groups.push_back(&group);
        group.push_back(&id);
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto* group : groups) {
        for (size_t i = 0; i < group->size(); ++i) {
            // Three colliding ids a, b, c give (a, b), (a, c) and (b, c).
            for (size_t j = i + 1; j < group->size(); ++j) pairs.emplace_back(*(*group)[i], *(*group)[j]);
        }
    }
    return pairs;
}

std::string FederationKeyManager::CaseCollisionMessage(std::string_view shardId, std::string_view existingId) {
    return "Cannot add shard '" + std::string(shardId) + "': it differs only in letter case from the existing shard '" +
           std::string(existingId) + "', and the registry would treat both as one shard. Use '" +
           std::string(existingId) + "' to rename or re-enable it, or choose another id.";
}

}  // namespace quorvel
