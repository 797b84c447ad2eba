#pragma once

#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/UtcTime.h"

namespace quorvel {

// One failure budget's count as the appliances of a cluster keep it together.
struct SharedFailureCount {
    uint32_t Failures = 0;
    // When the window that the count's first failure began ends; none without failures.
    std::optional<UtcTime> WindowEnd;
};

// Failure counts that the appliances of a cluster keep together, so that a
// budget spread over several of them allows what one would. Every call
// returns quickly and none blocks its caller on the store: a count that
// cannot be read in time is none, and the caller counts alone.
class SharedFailureCounts {
public:
    using Counts = std::array<SharedFailureCount, 2>;

    virtual ~SharedFailureCounts() = default;

    // The counts of both keys, this appliance's failures on their way
    // included; none when the store did not answer in time.
    virtual boost::asio::awaitable<std::optional<Counts>> ReadAsync(std::array<std::string, 2> keys) = 0;
    // Counts one failure of `key`; a count's first failure begins a window of
    // `window`, and the count ends with it. Off the caller's path.
    virtual void Add(const std::string& key, std::chrono::seconds window) = 0;
    // Ends `key`'s count. Off the caller's path.
    virtual void Clear(const std::string& key) = 0;
    // Where `identity` (an address, a name) is counted among the budget
    // `kind`'s: a keyed hash that every appliance computes alike, never the
    // identity itself.
    virtual std::string KeyOf(std::string_view kind, std::string_view identity) const = 0;
};

}  // namespace quorvel
