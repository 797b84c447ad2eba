#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/UtcTime.h"
#include "federation/FederationKeysDocument.h"
#include "federation/KeyStore.h"

namespace quorvel {

// An operator's description of a shard, as the API takes it. A text left
// out is stored as the empty text, an emulator type left out as the default.
struct ShardMetadata {
    NullableText Description;
    NullableText Website;
    NullableText Discord;
    NullableText Era;
    NullableText Ruleset;
    bool PublishDirectory = true;
    NullableText EmulatorType;
    NullableText PublicIp;
    int32_t LoginPort = 2593;
    int32_t GamePort = 2593;
    // None: the default of the emulator type.
    std::optional<uint32_t> LoginsPerMinute;
    // None keeps the pinned heartbeat address; empty takes the pin away.
    std::optional<std::string> HeartbeatAddress = std::nullopt;
};

// Authorises a new shard, or renames and re-enables an existing one.
struct ShardAuthorization {
    std::string ShardId;
    std::string ShardName;
    // None: an existing entry keeps its own.
    std::optional<ShardMetadata> Metadata;
};

// The outcome of adding or rotating a shard: the secret, or the refusal an
// operator must see.
struct AddShardResult {
    bool Added = false;
    std::string Secret;  // when added (or rotated)
    std::string Error;   // when refused
    // When the id existed already: the name it had before.
    std::optional<std::string> FormerName;
    // The id existed revoked: the save enabled it again, which undoes a revocation.
    bool Restored = false;
    // The shard's own login budget is another than before (for a new id: it has one).
    bool LoginBudgetChanged = false;
    // The save pinned another heartbeat address, or took the pin away.
    bool HeartbeatAddressChanged = false;
};

// One accepted heartbeat for the key store.
struct HeartbeatRecord {
    std::string ShardId;
    UtcTime Heartbeat;
    uint8_t LoadPercent = 0;
    uint16_t CurrentPlayers = 0;
    // Accepted with a stamped signature: the shard's legacy frames are refused from now on.
    bool Stamped = false;
    // What the live registry holds for the shard with this heartbeat; none
    // clears what an earlier one left.
    std::optional<LiveShardEntry> Live = std::nullopt;
};

// The shard operations of the key store; each is one transaction of `store`.
class FederationKeyManager {
public:
    explicit FederationKeyManager(KeyStore& store) : store_(store) {}

    // Refuses a new id that the site could not name in a path
    // (CheckNewShardId), or that equals an existing one ignoring letter case
    // (the live registry would treat both as one shard); the same exact id
    // rotates: renamed, re-enabled, its secret kept. A new id gets a new secret.
    AddShardResult AddOrRotateShard(const ShardAuthorization& authorization);
    bool RevokeShard(const std::string& shardId);
    bool RestoreShard(const std::string& shardId);
    bool DeleteShard(const std::string& shardId);
    // Takes back the refusal of legacy frames that the shard's first stamped
    // frame set; true when the shard was found.
    bool AllowLegacyFrames(const std::string& shardId);
    // Each changes only its own fields; false when the shard was not found.
    bool SetShardEmulator(const std::string& shardId, const std::string& emulatorType);
    bool SetShardEndpoints(const std::string& shardId, const std::string& publicIp, int32_t loginPort,
                           int32_t gamePort);
    // None: the default of the shard's emulator type; 0: no limit.
    bool SetShardLoginBudget(const std::string& shardId, std::optional<uint32_t> loginsPerMinute);
    // `address` as HeartbeatAddressRule::Normalized gives it; empty takes the pin away.
    bool SetHeartbeatAddress(const std::string& shardId, const std::string& address);
    std::optional<ShardCredential> GetShard(const std::string& shardId);
    // Those of ids without an entry are skipped; nothing is written when none has one.
    void RecordHeartbeats(const std::vector<HeartbeatRecord>& heartbeats);

    // Ids the live registry treats as one shard: equal after upper-casing every code point.
    static bool ShardIdsCollide(std::string_view a, std::string_view b);
    // The existing id, other than `shardId` itself, that collides with it; none when there is none.
    static std::optional<std::string> FindCaseCollision(const FederationKeysDocument& document,
                                                        std::string_view shardId);
    // Every pair of existing ids that collide, in file order.
    static std::vector<std::pair<std::string, std::string>> FindCaseCollisions(const FederationKeysDocument& document);
    // The operator's message for a refused new id.
    static std::string CaseCollisionMessage(std::string_view shardId, std::string_view existingId);

private:
    bool SetEnabled(const std::string& shardId, bool enabled);

    KeyStore& store_;
};

}  // namespace quorvel
