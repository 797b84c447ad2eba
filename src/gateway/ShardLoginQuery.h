#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "core/Deadline.h"
#include "core/Shutdown.h"
#include "federation/RegisteredShard.h"
#include "core/ConnectionBudget.h"
#include "gateway/OpenConnections.h"
#include "gateway/SelfQueryGuard.h"

namespace quorvel {

// A shard that accepted a replayed login, with the connection to its login
// server still open: everything up to and including its server list has been
// read. Whoever holds it closes the connection; until then it counts against
// the cap on shard connections.
struct AcceptedShard {
    RegisteredShardPtr Shard;
    boost::asio::ip::tcp::socket Connection;
    ConnectionBudget::Slot Held;
};

// Plays the game client towards one shard's login server.
class ShardLoginQuery {
public:
    ShardLoginQuery(std::chrono::milliseconds timeout, ConnectionBudget& connections, SelfQueryGuard& self);

    // Never throws: every failure is logged and yields nothing, with the
    // connection closed. `loginBytes` must stay alive until the query has
    // ended. Runs on the caller's executor, with everything it opens.
    boost::asio::awaitable<std::optional<AcceptedShard>> QueryShardAuthAsync(RegisteredShardPtr shard,
                                                                              std::span<const uint8_t> loginBytes,
                                                                              const Shutdown& shutdown) const;
    // The same, for a caller whose own shutdown hook closes `open`: the
    // query's connection is in it while the query runs.
    boost::asio::awaitable<std::optional<AcceptedShard>> QueryShardAuthAsync(RegisteredShardPtr shard,
                                                                              std::span<const uint8_t> loginBytes,
                                                                              const Shutdown& shutdown,
                                                                              OpenConnections& open) const;

    // Fills `region` from `stream`: end of stream when the peer closes first,
    // timed_out when `deadline` passes first. Closing the socket (as shutdown
    // does) ends the wait too.
    static auto ReadExactAsync(boost::asio::ip::tcp::socket& stream, boost::asio::mutable_buffer region,
                               SharedDeadline& deadline) {
        return deadline.Run(boost::asio::async_read(stream, region, boost::asio::deferred));
    }

    std::chrono::milliseconds Timeout() const { return timeout_; }

private:
    std::chrono::milliseconds timeout_;
    ConnectionBudget& connections_;
    SelfQueryGuard& self_;
};

}  // namespace quorvel
