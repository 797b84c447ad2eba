/*
 * Alternates between deleting expired entries and sleeping until shutdown is requested. StartAsync
 * sends RemoveExpired to the pool and catches its failures before it awaits WaitAsync, so a
 * failing database is tried again after the interval and not in a tight loop.
 */
#include "accounts/AuditRetention.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "core/Console.h"

namespace quorvel {

namespace asio = boost::asio;

int64_t AuditRetention::RemoveExpired() const {
    const double seconds = std::chrono::duration<double>(retention_).count();
    const int64_t removed = trail_.RemoveOlderThan(UtcClock::Now().AddSeconds(-seconds));
    if (removed > 0) {
        Console::WriteLine("[Audit] Removed " + std::to_string(removed) + " entries older than " +
                           std::to_string(retention_.count()) + " days.");
    }
    return removed;
}

asio::awaitable<void> AuditRetention::StartAsync(const Shutdown& shutdown) {
    while (!shutdown.IsRequested()) {
        try {
            auto pass = [this] { return RemoveExpired(); };
            co_await pool_.RunAsync(std::move(pass));
        } catch (const std::exception& error) {
            Console::WriteLine(std::string("[Audit] Removing old entries failed: ") + error.what());
        }
        co_await WaitAsync(shutdown);
    }
}

asio::awaitable<void> AuditRetention::WaitAsync(const Shutdown& shutdown) const {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, interval_);
    // Hooked before the flag is read: cancelling a timer nobody waits on does nothing, so a
    // shutdown requested before the wait has to be seen by the check below.
    ShutdownHook endOnShutdown(shutdown, executor, [&timer] { timer.cancel(); });
    if (shutdown.IsRequested()) co_return;
    // as_tuple hands the cancellation back as a value instead of throwing it, so the loop ends
    // normally.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quorvel
