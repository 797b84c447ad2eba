#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <stop_token>

namespace quorvel {

// The one shutdown signal of the process, handed to every long-running
// activity. It comes in two steps: listeners stop accepting, then everything
// stops; a request makes both at once. Safe from any thread, and repeatable.
class Shutdown {
public:
    void Request() {
        accepting_.request_stop();
        source_.request_stop();
    }
    // Only the first step: connections in progress go on.
    void StopAccepting() { accepting_.request_stop(); }

    bool IsRequested() const { return source_.stop_requested(); }
    std::stop_token Token() const { return source_.get_token(); }
    bool AcceptingStopped() const { return accepting_.stop_requested(); }
    std::stop_token AcceptingToken() const { return accepting_.get_token(); }

private:
    std::stop_source accepting_;
    std::stop_source source_;
};

// While alive, a requested shutdown runs `action` on `executor` (never on the
// thread that requested it). Create it on the strand that owns what `action`
// touches, and destroy it there: the action then never runs after the
// destructor, nor concurrently with the owner's own code.
class ShutdownHook {
public:
    ShutdownHook(const Shutdown& shutdown, boost::asio::any_io_executor executor, std::function<void()> action)
        : ShutdownHook(shutdown.Token(), std::move(executor), std::move(action)) {}
    // On either step of the shutdown: its token.
    ShutdownHook(std::stop_token token, boost::asio::any_io_executor executor, std::function<void()> action);
    ~ShutdownHook();
    ShutdownHook(const ShutdownHook&) = delete;
    ShutdownHook& operator=(const ShutdownHook&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace quorvel
