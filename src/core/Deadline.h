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
#include <utility>

namespace quorvel {

// One deadline shared by several socket steps: a session's whole exchange, a
// request line that must arrive in full. Each step races the same timer, so
// a peer that trickles bytes cannot stretch the time it holds us.
//   SharedDeadline deadline(executor, limit);
//   auto n = co_await deadline.Run(socket.async_read_some(buffer, asio::deferred));
// Run throws boost::asio::error::timed_out when the deadline passes first,
// and the step's own error when it fails first.
class SharedDeadline {
public:
    template <typename Executor>
    SharedDeadline(const Executor& executor, std::chrono::steady_clock::duration limit) : timer_(executor, limit) {}

    template <typename Operation>
    auto Run(Operation operation) {
        return RunAsync(std::move(operation), std::type_identity<CompletionSignatureOf<Operation>>());
    }

    // A later deadline for the steps still to come.
    void Restart(std::chrono::steady_clock::duration limit) { timer_.expires_after(limit); }
    // Ends a step in progress now, with timed_out (shutdown uses this).
    void Expire() { timer_.expires_at(std::chrono::steady_clock::time_point::min()); }
    boost::asio::steady_timer& Timer() { return timer_; }

private:
    template <typename Operation>
    using CompletionSignatureOf = typename boost::asio::completion_signature_of<Operation>::type;

    template <typename... Values>
    static auto ResultOf(Values&&... values) {
        if constexpr (sizeof...(Values) == 0) {
            return;
        } else if constexpr (sizeof...(Values) == 1) {
            return (std::forward<Values>(values), ...);
        } else {
            return std::make_tuple(std::forward<Values>(values)...);
        }
    }

    template <typename Operation, typename... Values>
    auto RunAsync(Operation operation, std::type_identity<void(boost::system::error_code, Values...)>)
        -> boost::asio::awaitable<decltype(ResultOf(std::declval<Values>()...))> {
        namespace asio = boost::asio;
        auto outcome = co_await asio::experimental::make_parallel_group(std::move(operation),
                                                                        timer_.async_wait(asio::deferred))
                           .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (std::get<0>(outcome)[0] == 1) throw boost::system::system_error(asio::error::timed_out);
        const boost::system::error_code& error = std::get<1>(outcome);
        if (error) throw boost::system::system_error(error);
        co_return std::apply([](auto&&, auto&&, auto&&... rest) { return TakeValues(std::move(rest)...); },
                             std::move(outcome));
    }

    // The values after the step's error code, without the timer's error at the end.
    template <typename... Rest>
    static auto TakeValues(Rest&&... rest) {
        auto all = std::forward_as_tuple(std::forward<Rest>(rest)...);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return ResultOf(std::move(std::get<I>(all))...);
        }(std::make_index_sequence<sizeof...(Rest) - 1>());
    }

    boost::asio::steady_timer timer_;
};

}  // namespace quorvel
