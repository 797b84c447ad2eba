#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "accounts/AuditTrail.h"
#include "core/BlockingPool.h"
#include "core/Shutdown.h"

namespace quorvel {

// Removes the audit entries older than the retention, at start and then every
// `interval`, on the blocking pool: no request waits for it.
class AuditRetention {
public:
    AuditRetention(const AuditTrail& trail, BlockingPool& pool, std::chrono::days retention,
                   std::chrono::steady_clock::duration interval = std::chrono::hours(1))
        : trail_(trail), pool_(pool), retention_(retention), interval_(interval) {}

    // Runs until the shutdown; a failed pass is reported on the console and the next one comes as planned.
    boost::asio::awaitable<void> StartAsync(const Shutdown& shutdown);
    // One pass: returns how many entries went.
    int64_t RemoveExpired() const;

private:
    boost::asio::awaitable<void> WaitAsync(const Shutdown& shutdown) const;

    const AuditTrail& trail_;
    BlockingPool& pool_;
    std::chrono::days retention_;
    std::chrono::steady_clock::duration interval_;
};

}  // namespace quorvel
