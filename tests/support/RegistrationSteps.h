#pragma once

#include <memory>
#include <string_view>

#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/KeyStore.h"
#include "federation/ShardRegistry.h"

namespace quorvel::testing {

// One frame through the registry the way the registration listener takes
// it, without a socket: the checks, the heartbeat's record, the live entry.
inline Verdict RegisterFrame(ShardRegistry& registry, KeyStore& keys, const RegisteredShardPtr& shard,
                             std::string_view signature, std::string_view signedText = {}) {
    const FrameCheck check = registry.CheckFrame(*shard, signature, signedText);
    if (!check.Result.Accepted) return check.Result;
    const UtcTime heartbeat = UtcClock::Now();
    shard->SetLastHeartbeatUtc(heartbeat);
    shard->Pace.SetBudget(check.Budget);
    FederationKeyManager(keys).RecordHeartbeats(
        {{shard->ShardId, heartbeat, shard->LoadPercent.load(std::memory_order_relaxed), shard->CurrentPlayers,
          check.Stamped, registry.EntryAfterAdmit(*shard, check.Stamped)}});
    registry.Admit(shard, check.Stamped);
    return check.Result;
}

}  // namespace quorvel::testing
