#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/UtcTime.h"
#include "federation/ShardActivity.h"
#include "federation/ShardLoginPace.h"

namespace quorvel {

// One live registry entry, built from a registration frame. Entries are
// shared: a list handed out by the registry holds the live records, and a
// later heartbeat refreshes LoadPercent, TimeZone, the heartbeat time and the
// login budget in place, so those are atomics; everything else is fixed at
// creation.
struct RegisteredShard {
    std::string ShardId;
    std::string ShardName;
    boost::asio::ip::address PublicIp;
    int32_t LoginPort = 0;
    int32_t GamePort = 0;
    std::atomic<uint8_t> LoadPercent{0};
    uint16_t CurrentPlayers = 0;
    std::atomic<uint8_t> TimeZone{0};
    bool IsFederated = false;
    std::atomic<int64_t> LastHeartbeatTicks{0};
    // Where the logins' queries to this shard are counted; none when nobody counts.
    std::shared_ptr<ShardActivity> Activity;
    // What the logins may send the shard; its budget is refreshed by every heartbeat.
    ShardLoginPace Pace;

    UtcTime LastHeartbeatUtc() const { return UtcTime{LastHeartbeatTicks.load(std::memory_order_relaxed)}; }
    void SetLastHeartbeatUtc(UtcTime time) { LastHeartbeatTicks.store(time.Ticks, std::memory_order_relaxed); }

    // "address:port" of the login server, as console lines show it. Every
    // login prints it for every shard, so it is made once.
    const std::string& LoginEndpointText() const {
        std::call_once(loginEndpointMade_,
                       [this] { loginEndpointText_ = PublicIp.to_string() + ":" + std::to_string(LoginPort); });
        return loginEndpointText_;
    }

private:
    mutable std::once_flag loginEndpointMade_;
    mutable std::string loginEndpointText_;
};

using RegisteredShardPtr = std::shared_ptr<RegisteredShard>;

}  // namespace quorvel
