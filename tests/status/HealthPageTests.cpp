/*
 * Feeds hand-made status snapshots to the health page and checks both the verdict and the JSON
 * body. One snapshot has nothing wrong; the other mixes a working listener with a failed one, a
 * starting one and an unreadable key store.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "status/HealthPage.h"

namespace quorvel {
namespace {

using State = ListenerBoard::State;

ApplianceStatus::Snapshot WithListeners(std::vector<ListenerBoard::Entry> listeners, bool keyStoreReadable) {
    ApplianceStatus::Snapshot status;
    status.Listeners = std::move(listeners);
    if (keyStoreReadable) {
        // A count of zero is still a successful read, so an appliance without shards is healthy.
        status.AuthorisedShards = 0;
    } else {
        status.KeyStoreError = "Permission denied";
    }
    return status;
}

TEST(HealthPageTest, HealthyOnlyWhileEveryListenerListensAndTheKeyStoreReads) {
    const auto healthy = HealthPage::Check(
        WithListeners({{"Web host", State::Listening, "127.0.0.1:8080", ""}}, true));
    EXPECT_TRUE(healthy.Healthy);
    EXPECT_EQ(nlohmann::json::parse(healthy.Json), nlohmann::json({{"status", "ok"}}));

    const auto sick = HealthPage::Check(WithListeners(
        {{"Web host", State::Listening, "127.0.0.1:8080", ""},
         {"Client login listener", State::Failed, "", "Cannot listen on port 2593: Address already in use"},
         {"Metrics listener", State::Starting, "", ""}},
        false));
    EXPECT_FALSE(sick.Healthy);
    const auto body = nlohmann::json::parse(sick.Json);
    EXPECT_EQ(body["status"], "unhealthy");
    // The listening entry is left out, so two listeners and the key store remain, with the
    // listeners in their given order and the key store last.
    ASSERT_EQ(body["failing"].size(), 3u);
    EXPECT_EQ(body["failing"][0],
              nlohmann::json({{"component", "Client login listener"},
                              {"state", "failed"},
                              {"error", "Cannot listen on port 2593: Address already in use"}}));
    // Comparing the whole object shows that an empty error text is omitted, not sent as "".
    EXPECT_EQ(body["failing"][1], nlohmann::json({{"component", "Metrics listener"}, {"state", "starting"}}));
    EXPECT_EQ(body["failing"][2]["component"], "Key store");
    EXPECT_EQ(body["failing"][2]["error"], "Permission denied");
}

}  // namespace
}  // namespace quorvel
