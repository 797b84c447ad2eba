#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The stamped frames' nonces as every appliance of a cluster sees them, so
// that a frame replayed at another appliance is refused there too.
class SharedNonces {
public:
    virtual ~SharedNonces() = default;
    // True when no appliance has taken the nonce for the shard within the
    // window; it is taken from now on. Throws KeyStoreIoError when the shared
    // store cannot tell.
    virtual bool TakeOnce(const std::string& shardId, std::string_view nonce) = 0;
};

}  // namespace quorvel
