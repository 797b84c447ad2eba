#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>
#include <type_traits>
#include <variant>

namespace quorvel {

// Runs `operation` against a timer; when the timer wins, the operation is
// cancelled and boost::asio::error::timed_out is thrown.
template <typename T>
boost::asio::awaitable<T> WithTimeout(boost::asio::awaitable<T> operation, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto result = co_await (std::move(operation) || timer.async_wait(boost::asio::use_awaitable));
    if (result.index() == 1) throw boost::system::system_error(boost::asio::error::timed_out);
    if constexpr (!std::is_void_v<T>) co_return std::get<0>(std::move(result));
}

}  // namespace quorvel
