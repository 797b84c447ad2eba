/*
 * Derives the health verdict from a status snapshot by listing each problem found; an empty list
 * means healthy.
 */
#include "status/HealthPage.h"

#include "core/Json.h"

namespace quorvel {

HealthPage::Answer HealthPage::Check(const ApplianceStatus::Snapshot& status) {
    Json::Value failing = Json::Value::array();
    for (const auto& listener : status.Listeners) {
        // Starting and stopped listeners count as failing too, so the answer is unhealthy until
        // all of them are bound.
        if (listener.Current == ListenerBoard::State::Listening) continue;
        Json::Value entry{{"component", listener.Name}, {"state", ListenerBoard::StateName(listener.Current)}};
        if (!listener.Error.empty()) entry["error"] = listener.Error;
        failing.push_back(std::move(entry));
    }
    if (!status.AuthorisedShards) {
        failing.push_back(Json::Value{{"component", "Key store"}, {"state", "unreadable"}, {"error", status.KeyStoreError}});
    }
    // Decided before the list is moved into the body, as a moved-from list could look empty.
    const bool healthy = failing.empty();
    Json::Value body{{"status", healthy ? "ok" : "unhealthy"}};
    if (!healthy) body["failing"] = std::move(failing);
    return {healthy, Json::WriteCompact(body)};
}

}  // namespace quorvel
