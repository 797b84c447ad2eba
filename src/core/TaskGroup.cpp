/*
 * Counts running tasks under one mutex and wakes those who wait when the count falls to zero.
 * Blocking waiters use the condition variable, while coroutines leave a handler in a list. The
 * state is held by shared pointer, so tasks and memberships can outlive the group object.
 */
#include "core/TaskGroup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvel {

namespace {

void Resume(boost::asio::any_completion_handler<void()> handler) { std::move(handler)(); }

}  // namespace

void TaskGroup::State::Enter() {
    std::lock_guard lock(mutex);
    ++running;
}

// Only the call that brings the count to zero goes on. The handlers are taken out under the lock
// but run after it is released, since they may call back into this state.
void TaskGroup::State::Leave() {
    decltype(waiters) resumed;
    {
        std::lock_guard lock(mutex);
        if (--running > 0) return;
        resumed.swap(waiters);
        ended.notify_all();
    }
    for (auto& [id, handler] : resumed) Resume(std::move(handler));
}

// The count is checked under the same lock as the insertion, so the last task cannot end unnoticed
// in between. Ids start at 1, which leaves 0 to mean that nothing was kept.
std::uint64_t TaskGroup::State::AddWaiter(boost::asio::any_completion_handler<void()> handler) {
    {
        std::lock_guard lock(mutex);
        if (running > 0) {
            waiters.emplace_back(nextWaiter, std::move(handler));
            return nextWaiter++;
        }
    }
    Resume(std::move(handler));
    return 0;
}

// An id of 0 or one already resumed matches nothing, so withdrawing late is harmless.
void TaskGroup::State::RemoveWaiter(std::uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(waiters, [id](const auto& waiter) { return waiter.first == id; });
}

TaskGroup::Membership::Membership(const TaskGroup& group) : state_(group.state_) { state_->Enter(); }

TaskGroup::Membership::~Membership() {
    // A moved-from membership has no state, so the place is given up only once.
    if (state_) state_->Leave();
}

boost::asio::awaitable<bool> TaskGroup::WaitAsync(std::chrono::steady_clock::duration limit) const {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    struct Wake {
        explicit Wake(const asio::any_io_executor& executor) : Timer(executor) {}
        asio::steady_timer Timer;
        bool Ended = false;
    };
    // Shared, because a posted wake-up may run after this coroutine has returned.
    auto wake = std::make_shared<Wake>(executor);
    wake->Timer.expires_after(limit);
    // The last task may end on any thread; the timer is only touched on the waiter's executor.
    const std::uint64_t id = state_->AddWaiter([executor, wake] {
        asio::post(executor, [wake] {
            wake->Ended = true;
            wake->Timer.cancel();
        });
    });
    // However this wait ends, nothing may resume it afterwards.
    struct Withdraw {
        std::shared_ptr<State> state;
        std::uint64_t id;
        ~Withdraw() { state->RemoveWaiter(id); }
    } withdraw{state_, id};
    // Cancelling the timer is the normal way to wake, so the error is taken as a value instead of
    // thrown. The flag, not that error, tells whether the tasks ended.
    co_await wake->Timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return wake->Ended;
}

std::size_t TaskGroup::Count() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

bool TaskGroup::Wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, limit, [this] { return state_->running == 0; });
}

}  // namespace quorvel
