/*
 * Answers what the appliance and its shards are doing, as JSON for signed-in operators. The shard
 * route combines a snapshot of the recorded activity with per-minute series, while the two general
 * routes return what functions supplied in the dependencies produce. All of them do their work in
 * a job on the blocking pool. The JSON builders take the time or the last minute as an argument,
 * so their result depends on their input and not on a clock.
 */
#include "web/StatusEndpoints.h"

#include <boost/asio/awaitable.hpp>

#include "core/JsonFields.h"
#include "federation/KeyStore.h"
#include "federation/KeyStoreSnapshot.h"
#include "federation/ShardActivityBook.h"
#include "web/HttpContext.h"
#include "web/RouteTable.h"

namespace quorvel {

namespace {

namespace asio = boost::asio;
using Status = WebResponse::Status;

// Without a heartbeat the result is a default value in place of an object, so the key stays in the
// answer. The age is counted from the `now` of the caller and cut to whole seconds.
Json::Value LastHeartbeatJson(const std::optional<ShardActivity::Heartbeat>& heartbeat, UtcTime now) {
    if (!heartbeat) return Json::Value();
    return {{"timeUtc", JsonFields::Time(heartbeat->Time)},
            {"ageSeconds", static_cast<int64_t>(now.SecondsSince(heartbeat->Time))},
            {"loadPercent", heartbeat->LoadPercent},
            {"currentPlayers", heartbeat->CurrentPlayers},
            {"legacy", heartbeat->Legacy}};
}

Json::Value RefusalJson(const std::optional<ShardActivity::RefusedHeartbeat>& refusal) {
    if (!refusal) return Json::Value();
    return {{"timeUtc", JsonFields::Time(refusal->Time)}, {"reason", refusal->Reason}, {"sender", refusal->Sender}};
}

Json::Value QueryJson(const std::optional<ShardActivity::Query>& query) {
    if (!query) return Json::Value();
    // The duration count is divided by 1000 as a floating-point number, so the fraction is kept: a
    // count of 1500 gives 1.5.
    Json::Value json{{"timeUtc", JsonFields::Time(query->Time)},
                     {"outcome", ShardActivity::OutcomeName(query->Outcome)},
                     {"durationMs", static_cast<double>(query->Duration.count()) / 1000.0}};
    // Set in either case, so a reader finds the key even when the query left no detail.
    json["detail"] = query->Detail.empty() ? Json::Value() : Json::Value(query->Detail);
    return json;
}

}  // namespace

Json::Value StatusEndpoints::ActivityJson(const std::string& shardId,
                                          const std::optional<ShardActivity::Snapshot>& activity, UtcTime now) {
    // An empty snapshot stands in for a shard without a record, so both cases give an answer of
    // the same shape. It must be declared before `seen`, which may refer to it.
    const ShardActivity::Snapshot none;
    const ShardActivity::Snapshot& seen = activity ? *activity : none;
    Json::Value json = Json::Value::object();
    json["shardId"] = shardId;
    json["lastHeartbeat"] = LastHeartbeatJson(seen.LastHeartbeat, now);
    json["lastRefusedHeartbeat"] = RefusalJson(seen.LastRefusedHeartbeat);
    json["lastQuery"] = QueryJson(seen.LastQuery);
    json["queries"] = {{"accepted", seen.QueriesAccepted}, {"refused", seen.QueriesRefused},
                       {"failed", seen.QueriesFailed}};
    // Logins that left the shard out over its login budget: no query at all.
    json["loginsPaced"] = seen.LoginsPaced;
    json["heartbeats"] = {{"accepted", seen.HeartbeatsAccepted}, {"refused", seen.HeartbeatsRefused}};
    return json;
}

Json::Value StatusEndpoints::PerMinuteJson(int64_t lastMinute, std::initializer_list<NamedSeries> series) {
    // The first series alone sets the length, so callers must pass series of equal length. An
    // empty list gives zero minutes.
    const std::size_t minutes = series.size() == 0 ? 0 : series.begin()->Counts.size();
    // The last minute is part of the range, hence the plus one: last minute 1000 with 60 counts
    // begins at 941, and its start is 941 * 60 = 56460 seconds.
    const int64_t firstMinute = lastMinute - static_cast<int64_t>(minutes) + 1;
    Json::Value json = Json::Value::object();
    json["firstMinuteUtc"] = JsonFields::Time(UtcTime::FromSeconds(static_cast<double>(firstMinute) * 60));
    json["minutes"] = minutes;
    Json::Value counts = Json::Value::object();
    for (const auto& [name, values] : series) counts[name] = values;
    json["counts"] = std::move(counts);
    return json;
}

Json::Value StatusEndpoints::ShardPerMinuteJson(const ShardActivity& activity, int64_t lastMinute) {
    using A = ShardActivity;
    // Held in a local because each NamedSeries only refers to its counts; they have to stay alive
    // until PerMinuteJson has copied them into the JSON.
    const auto counts = activity.PerMinute(lastMinute);
    return PerMinuteJson(lastMinute, {{"queriesAccepted", counts[A::QueriesAcceptedSeries]},
                                      {"queriesRefused", counts[A::QueriesRefusedSeries]},
                                      {"queriesFailed", counts[A::QueriesFailedSeries]},
                                      {"heartbeatsAccepted", counts[A::HeartbeatsAcceptedSeries]},
                                      {"heartbeatsRefused", counts[A::HeartbeatsRefusedSeries]},
                                      {"loginsPaced", counts[A::LoginsPacedSeries]}});
}

void StatusEndpoints::MapStatusEndpoints(RouteTable& routes, const WebDependencies& dependencies) {
    BlockingPool& pool = dependencies.Pool;
    KeyStore& keys = dependencies.Keys;
    // May be null; the shard route then works from the key store alone.
    const ShardActivityBook* book = dependencies.ShardActivity;

    routes.MapGet("/api/shards/{shardId}/activity", {AccessRule::SignedIn, RefusalStyle::Status},
                  [&pool, &keys, book](HttpContext& context) -> asio::awaitable<WebResponse> {
                      std::string shardId(context.RouteValue("shardId"));
                      // Any id a frame carried has its record; an authorised one that never sent shows "never".
                      auto job = [&keys, book, shardId]() -> std::optional<Json::Value> {
                          // Shared ownership keeps the record alive while this job reads it.
                          std::shared_ptr<ShardActivity> activity = book ? book->Find(shardId) : nullptr;
                          // The key store is read only when there is no record. An id that neither
                          // of them knows gives no value, which becomes the 404 below.
                          if (!activity && !keys.Read()->FindShard(shardId)) return std::nullopt;
                          std::optional<ShardActivity::Snapshot> seen;
                          if (activity) seen = activity->Read();
                          Json::Value json = ActivityJson(shardId, seen, UtcClock::Now());
                          const int64_t minute = ShardActivity::PerMinuteCounts::CurrentMinute();
                          // A fresh record supplies series of the usual form for a shard that
                          // never sent. It is not put into the book, so asking about a shard
                          // leaves no trace there.
                          if (!activity) activity = std::make_shared<ShardActivity>(shardId);
                          json["perMinute"] = ShardPerMinuteJson(*activity, minute);
                          return json;
                      };
                      // The job owns copies of the id and the book pointer, and the id in the
                      // coroutine remains for the error text.
                      auto answer = co_await pool.RunAsync(std::move(job));
                      if (!answer) co_return WebResponse::JsonText(Status::not_found, "Shard '" + shardId + "' not found.");
                      co_return WebResponse::Json(Status::ok, std::move(*answer));
                  });

    // The route exists only when the function was supplied. The handler keeps its own copy and
    // gives each job another, so neither depends on `dependencies` later.
    if (dependencies.Activity) {
        routes.MapGet("/api/activity", {AccessRule::SignedIn, RefusalStyle::Status},
                      [&pool, activity = dependencies.Activity](HttpContext&) -> asio::awaitable<WebResponse> {
                          auto job = [activity] { return activity(); };
                          Json::Value answer = co_await pool.RunAsync(std::move(job));
                          co_return WebResponse::Json(Status::ok, std::move(answer));
                      });
    }
    // Ends the mapping when no status function was supplied, so a route that does not need one has
    // to be mapped above this line.
    if (!dependencies.Status) return;
    routes.MapGet("/api/status", {AccessRule::SignedIn, RefusalStyle::Status},
                  [&pool, status = dependencies.Status](HttpContext&) -> asio::awaitable<WebResponse> {
                      auto job = [status] { return status(); };
                      Json::Value answer = co_await pool.RunAsync(std::move(job));
                      co_return WebResponse::Json(Status::ok, std::move(answer));
                  });
}

}  // namespace quorvel
