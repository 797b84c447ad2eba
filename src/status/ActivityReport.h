#pragma once

#include <cstdint>

#include "core/Json.h"
#include "core/UtcTime.h"

namespace quorvel {

class ShardActivityBook;
struct LoginCounters;

// The answer to GET /api/activity: what the dashboard's charts and shard rows
// show. Logins and heartbeats per minute of the day up to `lastMinute`, and
// each shard id's last events and totals since start.
class ActivityReport {
public:
    static Json::Value ToJson(const LoginCounters& logins, const ShardActivityBook& shards, int64_t lastMinute,
                              UtcTime now);
};

}  // namespace quorvel
