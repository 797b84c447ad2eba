/*
 * Fills one Snapshot with the appliance's counters, shards, listeners, connections, credential
 * count and publishing result. Read asks its sources in turn and stores their answers as plain
 * values, which the health and metrics pages take as input. No lock spans the sources, so figures
 * taken at different steps may be a few events apart.
 */
#include "status/ApplianceStatus.h"

#include <algorithm>
#include <exception>

#include "directory/DirectoryPublisherService.h"
#include "federation/KeyStore.h"
#include "federation/KeyStoreSnapshot.h"
#include "federation/ShardActivityBook.h"
#include "gateway/LoginCounters.h"

namespace quorvel {

namespace {

// The players of the shard's last heartbeat; the live record keeps those of its first.
unsigned PlayersOf(const RegisteredShard& shard) {
    // A record without activity, or whose activity has no heartbeat yet, falls through to the
    // count in the record itself.
    if (shard.Activity) {
        if (auto last = shard.Activity->Read().LastHeartbeat) return last->CurrentPlayers;
    }
    return shard.CurrentPlayers;
}

}  // namespace

ApplianceStatus::Snapshot ApplianceStatus::Read() const {
    Snapshot snapshot;
    snapshot.Now = UtcClock::Now();
    snapshot.LoginsStarted = sources_.Logins.Started.Total();
    snapshot.LoginsCompleted = sources_.Logins.Completed.Total();
    snapshot.LoginsAllRefused = sources_.Logins.AllRefused.Total();
    snapshot.LoginDurations = sources_.Logins.Durations.Read();
    for (std::size_t why = 0; why < LoginCounters::RefusalCount; ++why) {
        snapshot.ClientRefusals.emplace_back(LoginCounters::RefusalLabels[why], sources_.Logins.Refused[why].Total());
    }
    snapshot.HeartbeatsAccepted = sources_.Shards.HeartbeatsAccepted();
    snapshot.HeartbeatsRefused = sources_.Shards.HeartbeatsRefused();
    snapshot.UnknownIdsRefused = sources_.Shards.UnknownIdsRefused();
    for (const auto& activity : sources_.Shards.All()) snapshot.Shards.push_back(activity->Read());
    snapshot.Listeners = sources_.Listeners.Read();
    snapshot.Connections = sources_.Connections();
    for (const auto& shard : sources_.ActiveShards()) {
        // Worked out once and used twice, so PlayersOnline equals the sum over Active: shards with
        // 12 and 30 players give 42.
        const unsigned players = PlayersOf(*shard);
        snapshot.PlayersOnline += players;
        snapshot.Active.push_back(
            {shard->ShardId, shard->ShardName, shard->LoadPercent.load(std::memory_order_relaxed), players});
    }
    // When this throws, AuthorisedShards stays empty and the rest of the snapshot is still filled
    // in. That keeps an unreadable store apart from one with no enabled shard, where the count is
    // 0.
    try {
        const auto store = sources_.Keys.Read();
        const auto& shards = store->Document().Shards;
        snapshot.AuthorisedShards = static_cast<std::size_t>(
            std::count_if(shards.begin(), shards.end(), [](const auto& entry) { return entry.second.Enabled; }));
    } catch (const std::exception& e) {
        snapshot.KeyStoreError = e.what();
    }
    if (!sources_.Publisher) {
        snapshot.DirectoryResult = "not configured";
    } else if (auto outcome = sources_.Publisher->LastOutcome()) {
        snapshot.DirectoryTime = outcome->Time;
        snapshot.DirectoryResult = std::move(outcome->Result);
    } else {
        snapshot.DirectoryResult = "not published yet";
    }
    return snapshot;
}

}  // namespace quorvel
