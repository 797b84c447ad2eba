#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/BlockingPool.h"
#include "core/ProxyConfig.h"
#include "core/Shutdown.h"
#include "core/UtcTime.h"
#include "directory/DirectoryPayload.h"
#include "directory/DirectoryPayloadBuilder.h"
#include "directory/HttpsClient.h"

namespace quorvel {

// The publisher's two limits; tests shorten them.
struct DirectoryPublisherTiming {
    std::chrono::milliseconds RequestLimit = std::chrono::seconds(30);
    std::chrono::milliseconds Interval = std::chrono::seconds(300);
};

// Posts the directory payload at start and after every interval until
// shutdown. Best effort: every failure is one console line, and the next
// cycle comes after the regular wait.
class DirectoryPublisherService {
public:
    // The key store is read on `pool`.
    DirectoryPublisherService(const ProxyConfig& config, const DirectoryPayloadBuilder& builder, BlockingPool& pool,
                              DirectoryPublisherTiming timing = {});

    // Runs on the caller's executor (a strand) until shutdown; always ends normally.
    boost::asio::awaitable<void> StartAsync(const Shutdown& shutdown);
    // One publication; errors of building the payload reach the caller.
    boost::asio::awaitable<void> PublishAsync(const Shutdown& shutdown);
    // Sends one payload and reports the outcome; never throws for request errors.
    boost::asio::awaitable<void> PublishToQuorvelAsync(DirectoryPayload payload, const Shutdown& shutdown);

    // The outcome of the latest publication, as its console line says it.
    struct Outcome {
        UtcTime Time;
        std::string Result;
    };
    std::optional<Outcome> LastOutcome() const;
    // In a cluster one appliance publishes at a time: cycles are skipped while
    // `holdsTurn` says another one has the turn. Set before StartAsync.
    void TakeTurnsWith(std::function<bool()> holdsTurn) { holdsTurn_ = std::move(holdsTurn); }

    static constexpr const char* ApiKeyHeader = "X-Quorvel-ApiKey";
    static constexpr const char* ContentType = "application/json; charset=utf-8";

private:
    boost::asio::awaitable<void> WaitAsync(const Shutdown& shutdown);
    // Prints the line and keeps it as the latest outcome.
    void Report(std::string line);

    const ProxyConfig& config_;
    const DirectoryPayloadBuilder& builder_;
    BlockingPool& pool_;
    DirectoryPublisherTiming timing_;
    HttpsClient client_;
    mutable std::mutex outcomeMutex_;
    std::optional<Outcome> lastOutcome_;
    std::function<bool()> holdsTurn_;
};

}  // namespace quorvel
