#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "federation/RegisteredShard.h"

namespace quorvel {

// Where the appliances of a cluster hand each other their live shards: a
// heartbeat accepted at one is live at all of them.
class SharedHeartbeats {
public:
    virtual ~SharedHeartbeats() = default;
    // Resumes once the shared store holds the heartbeat, so that "OK" is
    // answered only then; throws KeyStoreIoError when it cannot be stored
    // within `limit`. With a `nonce` (a stamped frame's, which the frame check
    // left to this), the heartbeat is stored only if no appliance has taken
    // that nonce, and the nonce is taken with it: false when one had, and
    // nothing is stored.
    virtual boost::asio::awaitable<bool> PublishAsync(const RegisteredShard& shard, bool stamped,
                                                      std::chrono::milliseconds limit, std::string nonce) = 0;
};

}  // namespace quorvel
