#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/BlockingPool.h"
#include "federation/FederationKeyManager.h"

namespace quorvel {

// Group commit of heartbeats: those that wait on the key store together are
// applied together and saved once, by one writer on the blocking pool; each
// waiter resumes after that save.
class HeartbeatRecorder {
public:
    HeartbeatRecorder(KeyStore& keys, BlockingPool& pool);
    // Waits for a save in progress.
    ~HeartbeatRecorder();
    HeartbeatRecorder(const HeartbeatRecorder&) = delete;
    HeartbeatRecorder& operator=(const HeartbeatRecorder&) = delete;

    // Resumes once the heartbeat is stored; throws the store's error, or
    // boost::asio::error::timed_out when that takes longer than `limit`.
    boost::asio::awaitable<void> RecordAsync(HeartbeatRecord heartbeat, std::chrono::milliseconds limit);

    // Batches written so far; each is one load and at most one save.
    std::size_t Batches() const;

private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor) : Signal(executor), Executor(executor) {}
        boost::asio::steady_timer Signal;  // cancelled when done; expires at the limit
        boost::asio::any_io_executor Executor;
        // Set on Executor only.
        bool Done = false;
        std::exception_ptr Error;
        // Set once the waiter stopped waiting; the writer then leaves it alone.
        std::mutex Mutex;
        bool Gone = false;
    };
    using Entry = std::pair<HeartbeatRecord, std::shared_ptr<Waiter>>;

    void Drain();
    static void Complete(const std::shared_ptr<Waiter>& waiter, const std::exception_ptr& error);

    FederationKeyManager keys_;
    BlockingPool::Strand writer_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<Entry> queue_;
    bool draining_ = false;
    std::size_t batches_ = 0;
};

}  // namespace quorvel
