#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ProtocolError.h"

namespace quorvel {

// Counts coroutines while they run, so that whoever started them can wait
// for them to end: a listener's connections, a login's shard queries, the
// process's live sessions at shutdown. Safe to use from any thread.
class TaskGroup {
    struct State;

public:
    TaskGroup() : state_(std::make_shared<State>()) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on `executor`. An error that escapes the task is the end
    // of its connection: silent when expected, else one line naming `context`.
    template <typename Executor>
    void Spawn(const Executor& executor, boost::asio::awaitable<void> task, std::string context) {
        state_->Enter();
        boost::asio::co_spawn(executor, std::move(task),
                              [state = state_, context = std::move(context)](std::exception_ptr error) {
                                  EndConnection(context, error);
                                  state->Leave();
                              });
    }

    std::size_t Count() const;

    // Holds a place in the group while alive, for a task that another group
    // started: a web connection counts for its host and for the process.
    class Membership {
    public:
        explicit Membership(const TaskGroup& group);
        ~Membership();
        Membership(Membership&& other) noexcept = default;
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;
        Membership& operator=(Membership&&) = delete;

    private:
        std::shared_ptr<State> state_;  // none once moved from
    };

    // Blocks the calling thread (never an I/O thread) until every task ended
    // or `limit` passed; true when all ended.
    bool Wait(std::chrono::milliseconds limit) const;

    // Resumes once every task has ended (at once when none runs).
    boost::asio::awaitable<void> WaitAsync() const {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [state = state_](auto handler) {
                // Resumed on the waiter's own executor, whichever thread ends the last task.
                auto executor = boost::asio::get_associated_executor(handler);
                state->AddWaiter([executor, handler = std::move(handler)]() mutable {
                    boost::asio::post(executor, std::move(handler));
                });
            },
            boost::asio::use_awaitable);
    }

    // Resumes once every task has ended or `limit` has passed; true when all
    // ended. The waiter's executor must run one handler at a time (a strand,
    // or a context on one thread).
    boost::asio::awaitable<bool> WaitAsync(std::chrono::steady_clock::duration limit) const;

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable ended;
        std::size_t running = 0;
        std::uint64_t nextWaiter = 1;
        std::vector<std::pair<std::uint64_t, boost::asio::any_completion_handler<void()>>> waiters;

        void Enter();
        void Leave();
        // Resumes `handler` at once when no task runs (and answers 0), else
        // keeps it until the last task ends and answers its id.
        std::uint64_t AddWaiter(boost::asio::any_completion_handler<void()> handler);
        void RemoveWaiter(std::uint64_t id);
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvel
