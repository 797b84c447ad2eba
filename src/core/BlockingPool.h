#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quorvel {

// Threads for work that blocks (key store, SQLite, bcrypt, package
// building), so that I/O threads never do. A coroutine awaits RunAsync and
// resumes on its own executor with the result or the exception.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : threads_(threads), pool_(threads) {}
    ~BlockingPool() { pool_.join(); }
    std::size_t Threads() const { return threads_; }
    // Waits until every job posted so far has run (each has posted its
    // completion home by then).
    void Join() { pool_.join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Not a coroutine itself: the callable moves into the posted work rather
    // than living in a coroutine frame. g++ 12 destroys temporaries with
    // owning members twice when they appear in a co_await expression, so a
    // callable that owns what it captures is named first and moved in:
    //   auto job = [text] { ... };  co_await pool.RunAsync(std::move(job));
    template <typename Callable, typename F = std::decay_t<Callable>>
    auto RunAsync(Callable&& callable) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        return RunOnAsync(pool_.get_executor(), std::forward<Callable>(callable));
    }

    // Work posted to one strand runs one job after another on the pool. Jobs
    // that would only queue on one lock anyway go there: a busy strand hands
    // the next job over without waking another thread.
    using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
    Strand MakeStrand() { return boost::asio::make_strand(pool_.get_executor()); }

    template <typename Executor, typename Callable, typename F = std::decay_t<Callable>>
    auto RunOnAsync(Executor target, Callable&& callable) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        F work(std::forward<Callable>(callable));
        if constexpr (std::is_void_v<R>) {
            return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
                [target](auto handler, F job) {
                    Dispatch(target, std::move(handler), [job = std::move(job)]() mutable {
                        job();
                        return std::tuple<>();
                    });
                },
                boost::asio::use_awaitable, std::move(work));
        } else {
            return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, R)>(
                [target](auto handler, F job) {
                    Dispatch(target, std::move(handler),
                             [job = std::move(job)]() mutable { return std::tuple<R>(job()); });
                },
                boost::asio::use_awaitable, std::move(work));
        }
    }

private:
    // Runs `work` (returning a tuple of results) on the pool and completes
    // `handler` on its own executor with the error, if any, and the results.
    template <typename Executor, typename Handler, typename Work>
    static void Dispatch(Executor target, Handler handler, Work work) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(target, [handler = std::move(handler), guard = std::move(guard),
                                  work = std::move(work)]() mutable {
            using Results = decltype(work());
            std::exception_ptr error;
            Results results{};
            try {
                results = work();
            } catch (...) {
                error = std::current_exception();
            }
            auto home = guard.get_executor();
            boost::asio::post(home, [handler = std::move(handler), error, results = std::move(results)]() mutable {
                std::apply([&](auto&&... values) { std::move(handler)(error, std::move(values)...); },
                           std::move(results));
            });
        });
    }

    std::size_t threads_;
    boost::asio::thread_pool pool_;
};

}  // namespace quorvel
