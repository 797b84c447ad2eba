/*
 * Counts one shard's queries, heartbeats and paced logins, and keeps the latest query, heartbeat
 * and refusal for Read to copy out. Recording adds to a running total and a per-minute series
 * first, and stores the event's details afterwards under a mutex. Queries and heartbeats have
 * separate mutexes, so neither kind holds up the other.
 */
#include "federation/ShardActivity.h"

namespace quorvel {

const char* ShardActivity::OutcomeName(QueryOutcome outcome) {
    switch (outcome) {
        case QueryOutcome::Accepted:
            return "accepted";
        case QueryOutcome::Refused:
            return "refused";
        case QueryOutcome::Failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators; it reads as a failure.
    return "failed";
}

void ShardActivity::RecordQuery(Query query) {
    const int64_t minute = PerMinuteCounts::CurrentMinute();
    switch (query.Outcome) {
        case QueryOutcome::Accepted:
            queriesAccepted_.Add();
            perMinute_.Add(QueriesAcceptedSeries, minute);
            break;
        case QueryOutcome::Refused:
            queriesRefused_.Add();
            perMinute_.Add(QueriesRefusedSeries, minute);
            break;
        case QueryOutcome::Failed:
            queriesFailed_.Add();
            perMinute_.Add(QueriesFailedSeries, minute);
            break;
    }
    // A login does not wait here: if the mutex is taken, by another query or by Read copying the
    // last one, only the details are dropped, as the counts are already added.
    std::unique_lock lock(queryMutex_, std::try_to_lock);
    if (lock.owns_lock()) lastQuery_ = std::move(query);
}

void ShardActivity::RecordHeartbeat(Heartbeat heartbeat) {
    heartbeatsAccepted_.Add();
    perMinute_.Add(HeartbeatsAcceptedSeries, PerMinuteCounts::CurrentMinute());
    std::lock_guard lock(heartbeatMutex_);
    lastHeartbeat_ = heartbeat;
}

void ShardActivity::RecordRefusal(RefusedHeartbeat refusal) {
    heartbeatsRefused_.Add();
    perMinute_.Add(HeartbeatsRefusedSeries, PerMinuteCounts::CurrentMinute());
    std::lock_guard lock(heartbeatMutex_);
    lastRefusal_ = std::move(refusal);
}

void ShardActivity::RecordPaced() {
    loginsPaced_.Add();
    perMinute_.Add(LoginsPacedSeries, PerMinuteCounts::CurrentMinute());
}

// The totals are read before either mutex is taken, so this is no single instant: a heartbeat
// recorded in between can show as LastHeartbeat while HeartbeatsAccepted does not yet include it.
ShardActivity::Snapshot ShardActivity::Read() const {
    Snapshot snapshot;
    snapshot.ShardId = shardId_;
    snapshot.QueriesAccepted = queriesAccepted_.Total();
    snapshot.QueriesRefused = queriesRefused_.Total();
    snapshot.QueriesFailed = queriesFailed_.Total();
    snapshot.HeartbeatsAccepted = heartbeatsAccepted_.Total();
    snapshot.HeartbeatsRefused = heartbeatsRefused_.Total();
    snapshot.LoginsPaced = loginsPaced_.Total();
    {
        std::lock_guard lock(queryMutex_);
        snapshot.LastQuery = lastQuery_;
    }
    std::lock_guard lock(heartbeatMutex_);
    snapshot.LastRefusedHeartbeat = lastRefusal_;
    snapshot.LastHeartbeat = lastHeartbeat_;
    return snapshot;
}

}  // namespace quorvel
