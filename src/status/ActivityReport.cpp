/*
 * Assembles the activity JSON from the login counters and the shard book. Both per-minute reads
 * and their formatting use the same lastMinute, so the login and heartbeat series cover the same
 * span. The shard rows are read separately, after the counts.
 */
#include "status/ActivityReport.h"

#include "federation/ShardActivityBook.h"
#include "gateway/LoginCounters.h"
#include "web/StatusEndpoints.h"

namespace quorvel {

Json::Value ActivityReport::ToJson(const LoginCounters& logins, const ShardActivityBook& shards, int64_t lastMinute,
                                   UtcTime now) {
    const auto loginCounts = logins.PerMinute->Read(lastMinute);
    const auto heartbeatCounts = shards.PerMinute(lastMinute);
    Json::Value json = Json::Value::object();
    // Series are picked by their constants, which ties each label to its counter whatever order
    // the series are stored in.
    json["logins"] = StatusEndpoints::PerMinuteJson(
        lastMinute, {{"started", loginCounts[LoginCounters::StartedSeries]},
                     {"completed", loginCounts[LoginCounters::CompletedSeries]},
                     {"allRefused", loginCounts[LoginCounters::AllRefusedSeries]}});
    json["heartbeats"] = StatusEndpoints::PerMinuteJson(
        lastMinute, {{"accepted", heartbeatCounts[ShardActivityBook::HeartbeatsAcceptedSeries]},
                     {"refused", heartbeatCounts[ShardActivityBook::HeartbeatsRefusedSeries]}});
    // Starts as an array so that a book without shards gives an empty list rather than null.
    Json::Value list = Json::Value::array();
    for (const auto& activity : shards.All()) {
        list.push_back(StatusEndpoints::ActivityJson(activity->ShardId(), activity->Read(), now));
    }
    json["shards"] = std::move(list);
    return json;
}

}  // namespace quorvel
