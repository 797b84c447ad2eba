#pragma once

#include "core/Json.h"
#include "core/UtcTime.h"
#include "federation/ShardActivity.h"
#include "web/WebDependencies.h"

namespace quorvel {

class RouteTable;

// What the appliance and each shard are doing: GET /api/status and
// GET /api/shards/{shardId}/activity, for signed-in operators.
class StatusEndpoints {
public:
    static void MapStatusEndpoints(RouteTable& routes, const WebDependencies& dependencies);

    // A shard's activity in its API form; `activity` none: never seen since start.
    static Json::Value ActivityJson(const std::string& shardId, const std::optional<ShardActivity::Snapshot>& activity,
                                    UtcTime now);
};

}  // namespace quorvel
