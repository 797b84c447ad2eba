#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "federation/RegisteredShard.h"

namespace quorvel {

// Where the appliances of a cluster hand each other their live shards: a
// heartbeat accepted at one is live at all of them.
class SharedHeartbeats {
public:
    virtual ~SharedHeartbeats() = default;
    // Resumes once the shared store holds the heartbeat, so that "OK" is
    // answered only then; throws KeyStoreIoError when it cannot be stored
    // within `limit`.
    virtual boost::asio::awaitable<void> PublishAsync(const RegisteredShard& shard, bool stamped,
                                                      std::chrono::milliseconds limit) = 0;
};

}  // namespace quorvel
