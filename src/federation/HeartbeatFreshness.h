#pragma once

#include <cstdint>

#include "core/UtcTime.h"

namespace quorvel {

// Whether a shard last heard from at `lastHeartbeat` still counts as there
// (live in the registry, online in listings and in the directory): at most
// `timeoutSeconds` old, to the tick; exactly that old still counts.
inline bool IsHeartbeatFresh(UtcTime lastHeartbeat, UtcTime now, int32_t timeoutSeconds) {
    return lastHeartbeat.Ticks >= now.Ticks - static_cast<int64_t>(timeoutSeconds) * UtcTime::TicksPerSecond;
}

}  // namespace quorvel
