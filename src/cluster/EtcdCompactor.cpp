/*
 * Runs a timed loop in which each round first opens with a compare-and-swap on one key, then
 * compacts etcd to a revision noted the round before. keySeen_ and lastRound_ carry the state from
 * one round to the next. Rounds must therefore run one after another, as StartAsync awaits them.
 */
#include "cluster/EtcdCompactor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/Console.h"

namespace quorvel {

namespace asio = boost::asio;

EtcdCompactor::EtcdCompactor(EtcdClient& etcd, std::string key, std::chrono::milliseconds interval,
                             std::function<bool()> holdsTurn)
    : etcd_(etcd), key_(std::move(key)), interval_(interval), holdsTurn_(std::move(holdsTurn)) {}

asio::awaitable<bool> EtcdCompactor::OpenRoundAsync() {
    const EtcdTxn open{{{key_, keySeen_}}, {{key_, std::to_string(lastRound_)}}, {}};
    const EtcdTxnResult opened = co_await etcd_.TxnAsync(open);
    if (opened.Succeeded) {
        // The put gave the key this transaction's revision, so the next round's compare expects
        // exactly that.
        keySeen_ = opened.Revision;
        co_return true;
    }
    const EtcdRange now = co_await etcd_.RangeAsync(key_, false);
    keySeen_ = now.Values.empty() ? 0 : now.Values.front().ModRevision;
    lastRound_ = now.Revision;
    co_return false;
}

asio::awaitable<int64_t> EtcdCompactor::RoundAsync() {
    if (!holdsTurn_()) {
        // Whatever was seen before the turn went elsewhere is no base for the next.
        lastRound_ = 0;
        co_return 0;
    }
    // Taken before OpenRoundAsync, which overwrites lastRound_ when it loses. If one round opens
    // at revision 500 and the next at 620, the second compacts to 500 and keeps 620 for the third.
    const int64_t target = lastRound_;
    if (!co_await OpenRoundAsync()) co_return 0;
    lastRound_ = keySeen_;
    if (target == 0) co_return 0;
    co_await etcd_.CompactAsync(target);
    co_return target;
}

asio::awaitable<void> EtcdCompactor::StartAsync(const Shutdown& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // Declared after the timer, so it is destroyed before the timer its callback refers to.
    ShutdownHook endOnShutdown(shutdown, executor, [&timer] { timer.cancel(); });
    while (!shutdown.IsRequested()) {
        timer.expires_after(interval_);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (shutdown.IsRequested()) break;
        try {
            co_await RoundAsync();
            failing_ = false;
        } catch (const EtcdUnavailableError&) {
            // The client tells of an etcd that cannot be reached.
        } catch (const std::exception& error) {
            if (!failing_) Console::WriteErrorLine(std::string("[Cluster] Compacting etcd's history failed: ") + error.what());
            failing_ = true;
        }
    }
}

}  // namespace quorvel
