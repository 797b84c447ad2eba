#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <tuple>
#include <type_traits>

namespace quorvel {

// Runs `operation` against a timer. Whichever ends first, successfully or
// not, cancels the other: a failing operation reports its own error at once,
// and when the timer wins boost::asio::error::timed_out is thrown.
template <typename T>
boost::asio::awaitable<T> WithTimeout(boost::asio::awaitable<T> operation, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // (order, operation's exception, [operation's result,] timer's error)
    auto outcome =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(outcome)[0] == 1) throw boost::system::system_error(asio::error::timed_out);
    if (std::get<1>(outcome)) std::rethrow_exception(std::get<1>(outcome));
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<2>(outcome));
}

// Races one deferred operation against `deadline`'s current expiry, so that
// several steps can share one deadline; co_await the result: (order,
// operation's results..., timer's error). A plain operation rather than a
// coroutine, so that nothing has a frame of its own while it waits.
template <typename Operation>
auto Bounded(Operation operation, boost::asio::steady_timer& deadline) {
    namespace asio = boost::asio;
    return asio::experimental::make_parallel_group(std::move(operation), deadline.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace quorvel
