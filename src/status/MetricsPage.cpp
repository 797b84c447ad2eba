/*
 * Turns one status snapshot into the text a Prometheus scrape reads. Render passes a single
 * PrometheusText through three helpers, for logins, shards and gauges, which append their families
 * to it in that order. A family's type and help come before its samples, and the samples stay
 * together as the format requires. The helpers read nothing but the snapshot, so the figures on
 * one page come from the same reading.
 */
#include "status/MetricsPage.h"

#include "core/PrometheusText.h"

namespace quorvel {

namespace {

void LoginFamilies(PrometheusText& text, const ApplianceStatus::Snapshot& status) {
    text.Family("quorvel_logins_started_total", "counter", "Game client logins that sent a well-formed login request.");
    text.Sample("quorvel_logins_started_total", {}, status.LoginsStarted);
    text.Family("quorvel_logins_completed_total", "counter", "Logins handed over to the shard the player chose.");
    text.Sample("quorvel_logins_completed_total", {}, status.LoginsCompleted);
    text.Family("quorvel_logins_all_refused_total", "counter",
                "Logins for which every live shard was asked and none accepted.");
    text.Sample("quorvel_logins_all_refused_total", {}, status.LoginsAllRefused);
    text.Histogram("quorvel_login_duration_seconds",
                   "Time from a login request to the appliance's answer (the merged list or the denial).",
                   status.LoginDurations);
    text.Family("quorvel_client_refused_total", "counter",
                "Game client connections closed at accept (sessions_per_address, session_limit) and logins answered "
                "by the appliance without asking any shard (rate, failures, name_pace), by reason.");
    // ApplianceStatus::Read stores a pair for each refusal label, zero or not, so a reason that
    // has not occurred yet still gets its series, with the value 0.
    for (const auto& [reason, count] : status.ClientRefusals) {
        text.Sample("quorvel_client_refused_total", {{"reason", reason}}, count);
    }
}

// Walks status.Shards once per family rather than once in all: a family's samples must form one
// group, so the paced logins of one shard cannot stand between the query samples of two shards.
void ShardFamilies(PrometheusText& text, const ApplianceStatus::Snapshot& status) {
    text.Family("quorvel_shard_queries_total", "counter",
                "Login queries to a shard by outcome: accepted, refused (the shard's own answer), failed.");
    for (const auto& shard : status.Shards) {
        text.Sample("quorvel_shard_queries_total", {{"shard", shard.ShardId}, {"outcome", "accepted"}},
                    shard.QueriesAccepted);
        text.Sample("quorvel_shard_queries_total", {{"shard", shard.ShardId}, {"outcome", "refused"}},
                    shard.QueriesRefused);
        text.Sample("quorvel_shard_queries_total", {{"shard", shard.ShardId}, {"outcome", "failed"}},
                    shard.QueriesFailed);
    }
    text.Family("quorvel_shard_logins_paced_total", "counter",
                "Logins whose fan-out left a shard out, not asked, because its login budget was used up.");
    for (const auto& shard : status.Shards) {
        text.Sample("quorvel_shard_logins_paced_total", {{"shard", shard.ShardId}}, shard.LoginsPaced);
    }
    text.Family("quorvel_heartbeats_total", "counter", "Registration frames that reached the registry, by outcome.");
    text.Sample("quorvel_heartbeats_total", {{"outcome", "accepted"}}, status.HeartbeatsAccepted);
    text.Sample("quorvel_heartbeats_total", {{"outcome", "refused"}}, status.HeartbeatsRefused);
    text.Family("quorvel_unknown_id_heartbeats_refused_total", "counter",
                "Refused registration frames of ids the key store does not hold, which have no series of their own.");
    text.Sample("quorvel_unknown_id_heartbeats_refused_total", {}, status.UnknownIdsRefused);
    // Kept under another name than the totals above: with both in one family, a sum over its
    // samples would count a shard's frame twice.
    text.Family("quorvel_shard_heartbeats_total", "counter", "Registration frames of one shard id, by outcome.");
    for (const auto& shard : status.Shards) {
        text.Sample("quorvel_shard_heartbeats_total", {{"shard", shard.ShardId}, {"outcome", "accepted"}},
                    shard.HeartbeatsAccepted);
        text.Sample("quorvel_shard_heartbeats_total", {{"shard", shard.ShardId}, {"outcome", "refused"}},
                    shard.HeartbeatsRefused);
    }
}

// Gauges are values of the moment and may fall between scrapes, unlike the counters above. The
// per-shard ones come from status.Active, so a shard that is no longer active drops out of them
// rather than staying at its last value.
void GaugeFamilies(PrometheusText& text, const ApplianceStatus::Snapshot& status) {
    text.Family("quorvel_connections", "gauge", "Connections open now, by kind.");
    for (const auto& count : status.Connections) {
        text.Sample("quorvel_connections", {{"kind", count.Kind}}, static_cast<uint64_t>(count.Current));
    }
    // Uses the same kind label as quorvel_connections, so a query can divide one by the other: 30
    // open of 120 is 0.25.
    text.Family("quorvel_connection_limit", "gauge", "The cap on open connections, by kind.");
    for (const auto& count : status.Connections) {
        text.Sample("quorvel_connection_limit", {{"kind", count.Kind}}, static_cast<uint64_t>(count.Limit));
    }
    text.Family("quorvel_shards_active", "gauge", "Shards offered to players now.");
    text.Sample("quorvel_shards_active", {}, static_cast<uint64_t>(status.Active.size()));
    // Left out as a whole when the key store could not be read; a 0 here would look like a store
    // with no enabled credentials.
    if (status.AuthorisedShards) {
        text.Family("quorvel_shards_authorised", "gauge", "Enabled shard credentials in the key store.");
        text.Sample("quorvel_shards_authorised", {}, static_cast<uint64_t>(*status.AuthorisedShards));
    }
    // ApplianceStatus::Read adds this up from the counts it puts in status.Active, so it equals
    // the sum of quorvel_shard_players on the same page.
    text.Family("quorvel_players_online", "gauge", "Players of the active shards, from their last heartbeats.");
    text.Sample("quorvel_players_online", {}, status.PlayersOnline);
    text.Family("quorvel_shard_players", "gauge", "Players of an active shard from its last heartbeat.");
    for (const auto& shard : status.Active) {
        text.Sample("quorvel_shard_players", {{"shard", shard.ShardId}}, static_cast<uint64_t>(shard.CurrentPlayers));
    }
    text.Family("quorvel_shard_load_percent", "gauge", "Load of an active shard from its last heartbeat.");
    for (const auto& shard : status.Active) {
        text.Sample("quorvel_shard_load_percent", {{"shard", shard.ShardId}}, static_cast<uint64_t>(shard.LoadPercent));
    }
    text.Family("quorvel_listener_up", "gauge", "1 while the listener listens.");
    for (const auto& listener : status.Listeners) {
        // The comparison gives 1 or 0, so Starting, Failed and Stopped all read as 0 and a
        // listener that is down keeps its series.
        text.Sample("quorvel_listener_up", {{"listener", listener.Name}},
                    uint64_t{listener.Current == ListenerBoard::State::Listening});
    }
}

}  // namespace

std::string MetricsPage::Render(const ApplianceStatus::Snapshot& status) {
    PrometheusText text;
    LoginFamilies(text, status);
    ShardFamilies(text, status);
    GaugeFamilies(text, status);
    return text.Text();
}

}  // namespace quorvel
