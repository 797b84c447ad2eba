/*
 * Turns a stop request, which may come on any thread, into an action posted to the owner's
 * executor. State is shared with the posted work, which may still be queued when the hook is gone.
 */
#include "core/Shutdown.h"

#include <boost/asio/post.hpp>
#include <mutex>

namespace quorvel {

struct ShutdownHook::State {
    std::mutex mutex;
    bool alive = true;
    std::function<void()> action;
};

ShutdownHook::ShutdownHook(std::stop_token token, boost::asio::any_io_executor executor,
                           std::function<void()> action)
    : state_(std::make_shared<State>()) {
    // Set before the callback is registered, because a stop already requested runs the callback
    // inside its constructor.
    state_->action = std::move(action);
    std::function<void()> onStop = [state = state_, executor]() {
        boost::asio::post(executor, [state]() {
            // The lock is held while the action runs, so the action must not destroy its own hook.
            std::lock_guard lock(state->mutex);
            if (state->alive) state->action();
        });
    };
    callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token), std::move(onStop));
}

ShutdownHook::~ShutdownHook() {
    // Waits for a callback running on another thread, so nothing new is posted afterwards. Work
    // already queued then finds alive false and does nothing.
    callback_.reset();
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
    state_->action = nullptr;
}

}  // namespace quorvel
