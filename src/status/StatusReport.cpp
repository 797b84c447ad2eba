#include "status/StatusReport.h"

#include "core/JsonFields.h"

namespace quorvel {

const char* StatusReport::Version() { return QUORVEL_VERSION; }

Json::Value StatusReport::ToJson(const ApplianceStatus::Snapshot& status, UtcTime startedUtc) {
    Json::Value listeners = Json::Value::array();
    for (const auto& listener : status.Listeners) {
        Json::Value entry{{"name", listener.Name}, {"state", ListenerBoard::StateName(listener.Current)}};
        entry["address"] = listener.Address.empty() ? Json::Value() : Json::Value(listener.Address);
        entry["error"] = listener.Error.empty() ? Json::Value() : Json::Value(listener.Error);
        listeners.push_back(std::move(entry));
    }
    Json::Value connections = Json::Value::array();
    for (const auto& count : status.Connections) {
        connections.push_back({{"kind", count.Kind}, {"current", count.Current}, {"limit", count.Limit}});
    }
    Json::Value json = Json::Value::object();
    json["version"] = Version();
    json["startedUtc"] = JsonFields::Time(startedUtc);
    json["uptimeSeconds"] = static_cast<int64_t>(status.Now.SecondsSince(startedUtc));
    json["listeners"] = std::move(listeners);
    json["connections"] = std::move(connections);
    json["activeShards"] = status.Active.size();
    json["authorisedShards"] = status.AuthorisedShards ? Json::Value(*status.AuthorisedShards) : Json::Value();
    json["playersOnline"] = status.PlayersOnline;
    json["logins"] = {{"started", status.LoginsStarted},
                      {"completed", status.LoginsCompleted},
                      {"allRefused", status.LoginsAllRefused}};
    Json::Value refused = Json::Value::object();
    for (const auto& [reason, count] : status.ClientRefusals) refused[reason] = count;
    json["clientRefusals"] = std::move(refused);
    json["heartbeats"] = {{"accepted", status.HeartbeatsAccepted}, {"refused", status.HeartbeatsRefused}};
    json["directory"] = {{"result", status.DirectoryResult}, {"timeUtc", JsonFields::Time(status.DirectoryTime)}};
    return json;
}

}  // namespace quorvel
