#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quorvel {

// One deadline shared by several socket steps: a session's whole exchange, a
// request line that must arrive in full. The step in progress is cancelled
// when the one timer fires, so a peer that trickles bytes cannot stretch the
// time it holds us.
//   SharedDeadline deadline(executor, limit);
//   auto n = co_await deadline.Run(socket.async_read_some(buffer, asio::deferred));
// Run throws boost::asio::error::timed_out when the deadline passes first,
// and the step's own error when it fails first. Steps run on the executor
// the deadline was made with.
//
// The timer waits once per limit, not once per step: a shard query's five
// steps cost one timer wait, and a step costs no more than its operation.
class SharedDeadline {
public:
    template <typename Executor>
    SharedDeadline(const Executor& executor, std::chrono::steady_clock::duration limit)
        : state_(std::make_shared<State>(executor)) {
        Arm(std::chrono::steady_clock::now() + limit);
    }
    SharedDeadline(const SharedDeadline&) = delete;
    SharedDeadline& operator=(const SharedDeadline&) = delete;
    // The pending wait keeps the state alive until its handler has run.
    ~SharedDeadline() { state_->Timer.cancel(); }

    template <typename Operation>
    auto Run(Operation operation) {
        return RunAsync(std::move(operation), std::type_identity<CompletionSignatureOf<Operation>>());
    }

    // A later deadline for the steps still to come.
    void Restart(std::chrono::steady_clock::duration limit) { Arm(std::chrono::steady_clock::now() + limit); }
    // Ends a step in progress now, with timed_out, and every later one until a restart.
    void Expire() { Arm(std::chrono::steady_clock::time_point::min()); }
    bool Passed() const { return state_->Expired || state_->Timer.expiry() <= std::chrono::steady_clock::now(); }

private:
    struct State {
        template <typename Executor>
        explicit State(const Executor& executor) : Timer(executor) {}
        boost::asio::steady_timer Timer;
        boost::asio::cancellation_signal StepCancel;
        unsigned Generation = 0;
        bool Expired = false;
    };

    template <typename Operation>
    using CompletionSignatureOf = typename boost::asio::completion_signature_of<Operation>::type;

    void Arm(std::chrono::steady_clock::time_point expiry) {
        // A wait that completed but has not run yet belongs to the old limit: its generation tells it so.
        const unsigned generation = ++state_->Generation;
        state_->Expired = false;
        state_->Timer.expires_at(expiry);
        state_->Timer.async_wait([state = state_, generation](const boost::system::error_code& error) {
            if (error || state->Generation != generation) return;
            state->Expired = true;
            state->StepCancel.emit(boost::asio::cancellation_type::terminal);
        });
    }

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
        if (Passed()) throw boost::system::system_error(asio::error::timed_out);
        auto outcome = co_await std::move(operation)(
            asio::bind_cancellation_slot(state_->StepCancel.slot(), asio::as_tuple(asio::use_awaitable)));
        // The finished step's cancellation handler must not outlive it.
        state_->StepCancel.slot().clear();
        const boost::system::error_code& error = std::get<0>(outcome);
        // A step that finished as the timer fired keeps its result; the next step sees the deadline.
        if (error && state_->Expired) throw boost::system::system_error(asio::error::timed_out);
        if (error) throw boost::system::system_error(error);
        co_return std::apply([](auto&&, auto&&... values) { return ResultOf(std::move(values)...); },
                             std::move(outcome));
    }

    std::shared_ptr<State> state_;
};

}  // namespace quorvel
