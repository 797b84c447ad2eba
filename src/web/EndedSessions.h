#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/UtcTime.h"
#include "web/EndedSessionStore.h"

namespace quorvel {

// The ended sessions of one process, in its memory. Bounded: when full,
// nothing more is taken.
class EndedSessions final : public EndedSessionStore {
public:
    static constexpr std::size_t DefaultCapacity = 100'000;

    explicit EndedSessions(std::size_t capacity = DefaultCapacity) : capacity_(capacity) {}

    // False when the set is full of ids still needed at `now`.
    bool TryAdd(const std::string& sessionId, UtcTime keepUntil, UtcTime now);
    bool Contains(std::string_view sessionId) const;
    std::size_t Count() const;

    boost::asio::awaitable<bool> TryEndAsync(const std::string& sessionId, UtcTime keepUntil, UtcTime now) override;
    boost::asio::awaitable<bool> IsEndedAsync(const std::string& sessionId) const override;

private:
    void DropExpired(UtcTime now);

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, UtcTime> ended_;
    std::multimap<UtcTime, std::string> byExpiry_;
};

}  // namespace quorvel
