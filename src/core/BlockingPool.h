#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace quorvel {

// Threads for work that blocks (key store, SQLite, bcrypt, package
// building), so that I/O threads never do. A coroutine awaits RunAsync and
// resumes on its own executor with the result or the exception.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : pool_(threads) {}
    ~BlockingPool() { pool_.join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    template <typename F>
    auto RunAsync(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
                [this, &work](auto handler) {
                    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
                    boost::asio::post(pool_, [&work, handler = std::move(handler), guard = std::move(guard)]() mutable {
                        std::exception_ptr error;
                        try {
                            work();
                        } catch (...) {
                            error = std::current_exception();
                        }
                        auto home = guard.get_executor();
                        boost::asio::post(home, [handler = std::move(handler), error]() mutable { handler(error); });
                    });
                },
                boost::asio::use_awaitable);
        } else {
            co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                           void(std::exception_ptr, R)>(
                [this, &work](auto handler) {
                    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
                    boost::asio::post(pool_, [&work, handler = std::move(handler), guard = std::move(guard)]() mutable {
                        std::exception_ptr error;
                        R result{};
                        try {
                            result = work();
                        } catch (...) {
                            error = std::current_exception();
                        }
                        auto home = guard.get_executor();
                        boost::asio::post(home, [handler = std::move(handler), error,
                                                 result = std::move(result)]() mutable {
                            handler(error, std::move(result));
                        });
                    });
                },
                boost::asio::use_awaitable);
        }
    }

private:
    boost::asio::thread_pool pool_;
};

}  // namespace quorvel
