/*
 * Takes outsiders' events into a tally and stores in the audit log whatever the tally gives back
 * as due. Events come in through NoteAsync, which waits until the storing is done, or Post, which
 * does not. StartAsync runs beside them, takes the ended sums about once a minute until the
 * shutdown, and then closes the tally. These paths meet in Store, which runs on the blocking pool
 * because it writes to the log.
 */
#include "accounts/OutsiderAudit.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "core/Console.h"

namespace quorvel {

namespace asio = boost::asio;

namespace {

constexpr int64_t TicksPerMinute = 60 * UtcTime::TicksPerSecond;
constexpr std::chrono::milliseconds Spare{250};

}  // namespace

std::chrono::milliseconds OutsiderAudit::UntilMinuteEnds(UtcTime now) {
    const int64_t nextMinute = (AuditTally::MinuteOf(now) + 1) * TicksPerMinute;
    const int64_t ticksLeft = nextMinute - now.Ticks;
    // With 10 s left the division gives 10,000 ms. The added 1 makes up for its rounding down, and
    // Spare brings the wait to 10,251 ms.
    return std::chrono::milliseconds(ticksLeft / (UtcTime::TicksPerSecond / 1000) + 1) + Spare;
}

void OutsiderAudit::Store(const std::vector<AuditDraft>& drafts) const {
    for (const AuditDraft& draft : drafts) {
        // Caught for each draft, so that one failure does not keep the later drafts from being
        // tried.
        try {
            log_.Record(draft.Actor, draft.Address, draft.Kind, draft.Detail);
        } catch (const std::exception& error) {
            Console::WriteLine(std::string("[Audit] The entry above was not stored: ") + error.what());
        }
    }
}

asio::awaitable<void> OutsiderAudit::StoreAsync(std::vector<AuditDraft>& drafts) {
    if (drafts.empty()) co_return;
    auto job = [this, drafts = std::move(drafts)] { Store(drafts); };
    co_await pool_.RunAsync(std::move(job));
}

asio::awaitable<void> OutsiderAudit::NoteAsync(const OutsiderEvent& event) {
    std::vector<AuditDraft> due = tally_.Note(event, now_());
    co_await StoreAsync(due);
}

void OutsiderAudit::Post(OutsiderEvent event) {
    std::vector<AuditDraft> due = tally_.Note(std::move(event), now_());
    if (due.empty()) return;
    asio::post(pool_.MakeStrand(), [this, due = std::move(due)] { Store(due); });
}

asio::awaitable<void> OutsiderAudit::StartAsync(const Shutdown& shutdown) {
    // A sweep goes through every pair: on the pool, not on an I/O thread.
    while (!shutdown.IsRequested()) {
        auto sweep = [this] { Store(tally_.TakeEnded(now_())); };
        co_await pool_.RunAsync(std::move(sweep));
        co_await WaitAsync(shutdown);
    }
    auto close = [this] { Store(tally_.Close()); };
    co_await pool_.RunAsync(std::move(close));
}

asio::awaitable<void> OutsiderAudit::WaitAsync(const Shutdown& shutdown) const {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, UntilMinuteEnds(now_()));
    ShutdownHook endOnShutdown(shutdown, executor, [&timer] { timer.cancel(); });
    // A shutdown requested before the hook was in place may have found no wait to cancel, so it is
    // looked for once more.
    if (shutdown.IsRequested()) co_return;
    // The cancelled wait comes back as a value, not an exception, so StartAsync still reaches its
    // closing step.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quorvel
