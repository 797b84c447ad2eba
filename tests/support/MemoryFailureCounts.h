#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <string>
#include <utility>

#include "core/SharedFailureCounts.h"

namespace quorvel::testing {

// The counts of a cluster's store in memory, written at once; every
// appliance of a test that shares them shares one object. Unreachable: no
// read is answered, and writes are lost.
class MemoryFailureCounts final : public SharedFailureCounts {
public:
    boost::asio::awaitable<std::optional<Counts>> ReadAsync(std::array<std::string, 2> keys) override {
        if (!Reachable) co_return std::nullopt;
        co_return Counts{Of(keys[0]), Of(keys[1])};
    }
    void Add(const std::string& key, std::chrono::seconds window) override {
        ++Writes;
        if (!Reachable) return;
        SharedFailureCount& count = Stored[key];
        if (!count.WindowEnd) count.WindowEnd = Now.AddSeconds(static_cast<double>(window.count()));
        ++count.Failures;
    }
    void Clear(const std::string& key) override {
        ++Writes;
        if (Reachable) Stored.erase(key);
    }
    std::string KeyOf(std::string_view kind, std::string_view identity) const override {
        return std::string(kind) + "/" + std::string(identity);
    }

    SharedFailureCount Of(const std::string& key) const {
        auto found = Stored.find(key);
        return found == Stored.end() ? SharedFailureCount{} : found->second;
    }

    bool Reachable = true;
    UtcTime Now = UtcTime::FromSeconds(1'767'225'600);  // 2026-01-01
    std::map<std::string, SharedFailureCount> Stored;
    int Writes = 0;
};

// The outcome of `work`, run to its end on a context of its own.
template <typename T>
T RunToEnd(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto outcome = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return outcome.get();
}

}  // namespace quorvel::testing
