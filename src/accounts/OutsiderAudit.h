#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "accounts/AuditLog.h"
#include "accounts/AuditTally.h"
#include "core/BlockingPool.h"
#include "core/Shutdown.h"

namespace quorvel {

// Outsiders' events into the audit log through a tally, so that strangers
// cannot fill it: what falls due is stored on the blocking pool, the sums of
// each minute shortly after it ends, the rest at the shutdown.
class OutsiderAudit {
public:
    using Clock = std::function<UtcTime()>;

    OutsiderAudit(const AuditLog& log, BlockingPool& pool, std::size_t capacity = AuditTally::DefaultCapacity,
                  Clock now = &UtcClock::Now)
        : log_(log), pool_(pool), tally_(capacity), now_(std::move(now)) {}

    // Done when what the event made due is stored. The event is copied
    // before the first suspension; see AuditRecorder on temporaries.
    boost::asio::awaitable<void> NoteAsync(const OutsiderEvent& event);
    // For code that cannot wait: what falls due is stored later, on the pool.
    void Post(OutsiderEvent event);
    // Until the shutdown; then every sum is stored and later events go in one by one.
    boost::asio::awaitable<void> StartAsync(const Shutdown& shutdown);

    // How long the steady clock waits for the minute of `now` to end, with a
    // little to spare, so that a sum is never taken in its own minute.
    static std::chrono::milliseconds UntilMinuteEnds(UtcTime now);

private:
    boost::asio::awaitable<void> StoreAsync(std::vector<AuditDraft>& drafts);
    void Store(const std::vector<AuditDraft>& drafts) const;
    boost::asio::awaitable<void> WaitAsync(const Shutdown& shutdown) const;

    const AuditLog& log_;
    BlockingPool& pool_;
    AuditTally tally_;
    const Clock now_;
};

}  // namespace quorvel
