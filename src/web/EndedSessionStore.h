#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/UtcTime.h"

namespace quorvel {

// Where the ids of sessions ended by logging out are kept, each until the
// last ticket of its session has expired.
class EndedSessionStore {
public:
    virtual ~EndedSessionStore() = default;

    // False when the id could not be kept; the caller then ends the session
    // another way.
    virtual boost::asio::awaitable<bool> TryEndAsync(const std::string& sessionId, UtcTime keepUntil,
                                                     UtcTime now) = 0;
    virtual boost::asio::awaitable<bool> IsEndedAsync(const std::string& sessionId) const = 0;
};

}  // namespace quorvel
