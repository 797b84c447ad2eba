#include "core/TaskGroup.h"


namespace quorvel {

namespace {

void Resume(boost::asio::any_completion_handler<void()> handler) { std::move(handler)(); }

}  // namespace

void TaskGroup::State::Enter() {
    std::lock_guard lock(mutex);
    ++running;
}

void TaskGroup::State::Leave() {
    std::vector<boost::asio::any_completion_handler<void()>> resumed;
    {
        std::lock_guard lock(mutex);
        if (--running > 0) return;
        resumed.swap(waiters);
        ended.notify_all();
    }
    for (auto& handler : resumed) Resume(std::move(handler));
}

void TaskGroup::State::AddWaiter(boost::asio::any_completion_handler<void()> handler) {
    {
        std::lock_guard lock(mutex);
        if (running > 0) {
            waiters.push_back(std::move(handler));
            return;
        }
    }
    Resume(std::move(handler));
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
