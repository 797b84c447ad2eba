/*
 * Runs the publishing loop: build the payload on the blocking pool, send it over HTTPS, record the
 * outcome, wait, and start again. Failures to build the payload surface in the loop, while request
 * failures are already turned into a report one level lower, so neither ends the service. Shutdown
 * is checked between the steps and also cuts the wait short. The latest outcome sits behind a
 * mutex because it may be read while the loop runs.
 */
#include "directory/DirectoryPublisherService.h"

#include <cxxabi.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <typeinfo>

#include "core/Console.h"
#include "core/ProtocolError.h"
#include "core/Text.h"
#include "directory/DirectoryJsonContext.h"

namespace quorvel {

namespace asio = boost::asio;

namespace {

// The kind of error and its message, then whatever it was nested around.
std::string DescribeFully(const std::exception_ptr& error) {
    // Rethrowing is the way to get at the type behind an exception_ptr. Nested errors are followed
    // recursively, so an error A wrapping B reads "A: outer text ---> B: inner text".
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string description = DemangledTypeName(typeid(e)) + ": " + e.what();
        try {
            // Does nothing when the error wraps no other, so the description then ends here.
            std::rethrow_if_nested(e);
        } catch (...) {
            description += " ---> " + DescribeFully(std::current_exception());
        }
        return description;
    } catch (...) {
        // Something other than a std::exception was thrown; it has no message to ask for, so its
        // type name has to do.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? DemangledTypeName(*type) : std::string("unknown error");
    }
}

}  // namespace

DirectoryPublisherService::DirectoryPublisherService(const ProxyConfig& config, const DirectoryPayloadBuilder& builder,
                                                     BlockingPool& pool, DirectoryPublisherTiming timing)
    : config_(config), builder_(builder), pool_(pool), timing_(timing), client_(timing.RequestLimit) {}

asio::awaitable<void> DirectoryPublisherService::StartAsync(const Shutdown& shutdown) {
    Console::WriteLine("[Directory] Publisher service started.");
    while (!shutdown.IsRequested()) {
        try {
            co_await PublishAsync(shutdown);
        } catch (...) {
            Report("[Directory] Publish failed: " + DescribeFully(std::current_exception()));
        }
        // The wait stays outside the catch block because a handler may not contain co_await; a
        // failed cycle therefore waits as long as a successful one.
        if (shutdown.IsRequested()) break;
        co_await WaitAsync(shutdown);
    }
    Console::WriteLine("[Directory] Publisher service stopped.");
}

asio::awaitable<void> DirectoryPublisherService::PublishAsync(const Shutdown& shutdown) {
    // Without a turn function every cycle publishes. A skipped cycle leaves the last outcome as it
    // was.
    if (holdsTurn_ && !holdsTurn_()) co_return;
    // Build blocks on the key store, so it runs on the pool and not on the executor that drives
    // this coroutine.
    auto build = [this] { return builder_.Build(); };
    DirectoryPayload payload = co_await pool_.RunAsync(std::move(build));
    // Shutdown while the key store was read: the publication is abandoned before any request.
    if (shutdown.IsRequested()) co_return;
    co_await PublishToQuorvelAsync(std::move(payload), shutdown);
}

asio::awaitable<void> DirectoryPublisherService::PublishToQuorvelAsync(DirectoryPayload payload,
                                                                       const Shutdown& shutdown) {
    if (Text::IsNullOrWhiteSpace(config_.DirectoryEndpoint)) {
        Report("[Directory] Quorvel endpoint not configured.");
        co_return;
    }
    // Nothing leaves the appliance unauthenticated.
    if (Text::IsNullOrWhiteSpace(config_.DirectoryApiKey)) {
        Report("[Directory] Quorvel API key not configured.");
        co_return;
    }
    try {
        // Named first: g++ 12 may destroy owning temporaries of a co_await expression twice.
        HttpsClient::Headers headers{{ApiKeyHeader, config_.DirectoryApiKey}};
        std::string endpoint = config_.DirectoryEndpoint;
        std::string body = DirectoryJsonContext::Serialize(payload);
        HttpsAnswer answer = co_await client_.PostAsync(std::move(endpoint), std::move(headers), ContentType,
                                                        std::move(body), shutdown);
        // Any 2xx status counts as success; a redirect such as 302 is reported as a failure.
        if (answer.Status >= 200 && answer.Status <= 299) {
            Report("[Directory] Quorvel update successful.");
        } else {
            Report("[Directory] Quorvel update failed: " + std::to_string(answer.Status));
            // The answer's body goes to the console only; the stored outcome keeps just the status
            // line.
            Console::WriteLine(answer.Body);
        }
    } catch (const std::exception& e) {
        Report(std::string("[Directory] Quorvel exception: ") + e.what());
    }
}

void DirectoryPublisherService::Report(std::string line) {
    // Printed before the line is moved into the outcome, and outside the lock so that console
    // output does not hold up readers.
    Console::WriteLine(line);
    std::lock_guard lock(outcomeMutex_);
    lastOutcome_ = Outcome{UtcClock::Now(), std::move(line)};
}

std::optional<DirectoryPublisherService::Outcome> DirectoryPublisherService::LastOutcome() const {
    std::lock_guard lock(outcomeMutex_);
    return lastOutcome_;
}

asio::awaitable<void> DirectoryPublisherService::WaitAsync(const Shutdown& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, timing_.Interval);
    // The hook is registered before the flag is tested, so a shutdown arriving between the two
    // still cancels the timer.
    ShutdownHook endOnShutdown(shutdown, executor, [&timer] { timer.cancel(); });
    if (shutdown.IsRequested()) co_return;
    // The tuple form delivers cancellation as an error code instead of an exception, so a shutdown
    // during the wait returns normally.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quorvel
