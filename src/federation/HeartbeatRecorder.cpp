/*
 * Queues heartbeats from coroutines and saves them in batches on one strand of the blocking pool.
 * RecordAsync adds an entry, starts Drain if none is running and sleeps on a timer; Drain saves
 * the whole queue, and Complete wakes each waiter through its own executor. mutex_ guards the
 * queue, the draining_ flag and the batch count.
 */
#include "federation/HeartbeatRecorder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorvel {

namespace asio = boost::asio;

HeartbeatRecorder::HeartbeatRecorder(KeyStore& keys, BlockingPool& pool) : keys_(keys), writer_(pool.MakeStrand()) {}

HeartbeatRecorder::~HeartbeatRecorder() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !draining_; });
}

std::size_t HeartbeatRecorder::Batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
}

asio::awaitable<void> HeartbeatRecorder::RecordAsync(HeartbeatRecord heartbeat, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    waiter->Signal.expires_after(limit);
    // Also when this frame is destroyed unresumed, at shutdown.
    struct Leave {
        std::shared_ptr<Waiter> waiter;
        ~Leave() {
            std::lock_guard lock(waiter->Mutex);
            waiter->Gone = true;
        }
    } leave{waiter};
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(heartbeat), waiter);
        if (!draining_) {
            draining_ = true;
            asio::post(writer_, [this] { Drain(); });
        }
    }
    co_await waiter->Signal.async_wait(asio::as_tuple(asio::use_awaitable));
    // Only Complete's handler sets Done, so waking without it means the limit passed; the
    // heartbeat is not withdrawn and may still be stored.
    if (!waiter->Done) throw boost::system::system_error(asio::error::timed_out);
    if (waiter->Error) std::rethrow_exception(waiter->Error);
}

void HeartbeatRecorder::Complete(const std::shared_ptr<Waiter>& waiter, const std::exception_ptr& error) {
    // Held across the post so that the waiter cannot leave, and its frame end, between the check
    // and the use of Executor.
    std::lock_guard lock(waiter->Mutex);
    if (waiter->Gone) return;
    asio::post(waiter->Executor, [waiter, error] {
        waiter->Done = true;
        waiter->Error = error;
        waiter->Signal.cancel();
    });
}

void HeartbeatRecorder::Drain() {
    for (;;) {
        std::vector<Entry> batch;
        {
            std::lock_guard lock(mutex_);
            // Clearing draining_ under the same lock that saw the queue empty means a new entry is
            // either found here or posts its own Drain.
            if (queue_.empty()) {
                draining_ = false;
                idle_.notify_all();
                return;
            }
            // Entries that arrive during the save form the next batch: if B and C come while A is
            // saved, three heartbeats take two batches.
            batch.swap(queue_);
        }
        std::vector<HeartbeatRecord> heartbeats;
        heartbeats.reserve(batch.size());
        for (const auto& [heartbeat, waiter] : batch) heartbeats.push_back(heartbeat);
        std::exception_ptr error;
        try {
            keys_.RecordHeartbeats(heartbeats);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            // Counted before the waiters wake, so a resumed caller finds its batch in Batches().
            ++batches_;
        }
        for (const auto& [heartbeat, waiter] : batch) Complete(waiter, error);
    }
}

}  // namespace quorvel
