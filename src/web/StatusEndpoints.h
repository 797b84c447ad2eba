#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/Json.h"
#include "core/UtcTime.h"
#include "federation/ShardActivity.h"
#include "web/WebDependencies.h"

namespace quorvel {

class RouteTable;

// What the appliance and each shard are doing: GET /api/status,
// GET /api/activity and GET /api/shards/{shardId}/activity, for signed-in
// operators.
class StatusEndpoints {
public:
    static void MapStatusEndpoints(RouteTable& routes, const WebDependencies& dependencies);

    // A shard's activity in its API form; `activity` none: never seen since start.
    static Json::Value ActivityJson(const std::string& shardId, const std::optional<ShardActivity::Snapshot>& activity,
                                    UtcTime now);

    // Per-minute series in their API form: the first minute's start, and each
    // series' counts, oldest first.
    struct NamedSeries {
        const char* Name;
        const std::vector<uint64_t>& Counts;
    };
    static Json::Value PerMinuteJson(int64_t lastMinute, std::initializer_list<NamedSeries> series);
    static Json::Value ShardPerMinuteJson(const ShardActivity& activity, int64_t lastMinute);
};

}  // namespace quorvel
