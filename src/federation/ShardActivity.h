#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/MinuteCounts.h"
#include "core/StripedCounter.h"
#include "core/UtcTime.h"

namespace quorvel {

// What one shard has done lately, kept in memory for the operator: totals,
// counts per minute of the last day, and the last of each kind of event.
// Fixed size, whatever the shard sends.
class ShardActivity {
public:
    // "refused" is a shard's own answer (most players have no account on most
    // shards); "failed" is a query that got no answer at all.
    enum class QueryOutcome : uint8_t { Accepted, Refused, Failed };
    static const char* OutcomeName(QueryOutcome outcome);

    struct Query {
        UtcTime Time;
        QueryOutcome Outcome = QueryOutcome::Failed;
        // Refused: the answer's packet id and, when it came, its reason byte.
        // Failed: at which step and with which error.
        std::string Detail;
        std::chrono::microseconds Duration{0};
    };
    struct RefusedHeartbeat {
        UtcTime Time;
        std::string Reason;  // as the rejection line has it
        std::string Sender;  // address:port
    };
    struct Heartbeat {
        UtcTime Time;
        uint8_t LoadPercent = 0;
        uint16_t CurrentPlayers = 0;
        // Signed the legacy way: the shard's bridge is older than its package.
        bool Legacy = false;
    };

    // The per-minute series, in this order.
    enum Series : std::size_t {
        QueriesAcceptedSeries,
        QueriesRefusedSeries,
        QueriesFailedSeries,
        HeartbeatsAcceptedSeries,
        HeartbeatsRefusedSeries,
        LoginsPacedSeries,
        SeriesCount
    };
    using PerMinuteCounts = MinuteCounts<SeriesCount>;

    struct Snapshot {
        std::string ShardId;
        uint64_t QueriesAccepted = 0, QueriesRefused = 0, QueriesFailed = 0;
        uint64_t HeartbeatsAccepted = 0, HeartbeatsRefused = 0;
        uint64_t LoginsPaced = 0;
        std::optional<Query> LastQuery;
        std::optional<RefusedHeartbeat> LastRefusedHeartbeat;
        std::optional<Heartbeat> LastHeartbeat;
    };

    explicit ShardActivity(std::string shardId) : shardId_(std::move(shardId)) {}

    // On the login path: counts, and keeps the query as the last one unless
    // another thread is writing its own at this moment (equally the last).
    void RecordQuery(Query query);
    void RecordHeartbeat(Heartbeat heartbeat);
    void RecordRefusal(RefusedHeartbeat refusal);
    // A login left the shard out: its login budget was used up.
    void RecordPaced();

    Snapshot Read() const;
    // Each series' counts for the day up to and including `lastMinute`.
    std::array<std::vector<uint64_t>, SeriesCount> PerMinute(int64_t lastMinute) const {
        return perMinute_.Read(lastMinute);
    }
    const std::string& ShardId() const { return shardId_; }

private:
    const std::string shardId_;
    StripedCounter queriesAccepted_, queriesRefused_, queriesFailed_;
    StripedCounter heartbeatsAccepted_, heartbeatsRefused_;
    StripedCounter loginsPaced_;
    // Not striped: one shard's events are few beside all logins', and a
    // record per id must stay small (68 KiB).
    PerMinuteCounts perMinute_;

    mutable std::mutex queryMutex_;
    std::optional<Query> lastQuery_;
    mutable std::mutex heartbeatMutex_;
    std::optional<RefusedHeartbeat> lastRefusal_;
    std::optional<Heartbeat> lastHeartbeat_;
};

}  // namespace quorvel
