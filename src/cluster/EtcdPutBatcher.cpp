/*
 * Groups puts into batches and runs a bounded number of sends at once. A put joins the newest
 * waiting batch or opens one, then free slots are filled from the front of the queue; a batch
 * leaves the queue before it is sent, so no put can join one already on its way. Each finished
 * send wakes its waiters, frees its slot and starts what waits next. The queue and the counters
 * have no lock because all of this runs on the executor's one thread.
 */
#include "cluster/EtcdPutBatcher.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>

namespace quorvel {

namespace asio = boost::asio;

struct EtcdPutBatcher::Batch {
    explicit Batch(asio::io_context::executor_type executor) : Done(executor, asio::steady_timer::time_point::max()) {}

    std::vector<EtcdBatchedPut> Puts;
    // Cancelled when the batch has its outcome, which wakes every put waiting on it.
    asio::steady_timer Done;
    bool Finished = false;
    std::exception_ptr Failure;
    std::vector<bool> Made;
};

EtcdPutBatcher::EtcdPutBatcher(asio::io_context::executor_type executor, std::size_t mostInFlight,
                               std::size_t mostPerBatch, Send send)
    : executor_(executor), mostInFlight_(mostInFlight), mostPerBatch_(mostPerBatch), send_(std::move(send)) {}

asio::awaitable<bool> EtcdPutBatcher::PutAsync(EtcdBatchedPut put) {
    auto [batch, place] = JoinBatch(std::move(put));
    SendWhileSlotsAreFree();
    // Cancelling a timer wakes only the waits already begun, so a wait begun after the batch
    // finished would never end. The cancellation arrives as an error code, which as_tuple returns
    // instead of throwing.
    if (!batch->Finished) co_await batch->Done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (batch->Failure) std::rethrow_exception(batch->Failure);
    co_return batch->Made.at(place);
}

std::pair<std::shared_ptr<EtcdPutBatcher::Batch>, std::size_t> EtcdPutBatcher::JoinBatch(EtcdBatchedPut put) {
    const auto sameKey = [&put](const EtcdBatchedPut& held) { return held.Put.Key == put.Put.Key; };
    const auto sameClaim = [&put](const EtcdBatchedPut& held) {
        return held.Claim && put.Claim && held.Claim->Key == put.Claim->Key;
    };
    if (!waiting_.empty()) {
        Batch& open = *waiting_.back();
        auto same = std::find_if(open.Puts.begin(), open.Puts.end(), sameKey);
        // A claim on either side rules out replacing: each claim needs its own answer, while two
        // plain puts of a key can share one place and so one outcome.
        const bool claimed = put.Claim || (same != open.Puts.end() && same->Claim);
        if (same != open.Puts.end() && !claimed) {
            same->Put = std::move(put.Put);
            return {waiting_.back(), static_cast<std::size_t>(same - open.Puts.begin())};
        }
        const bool clashes = same != open.Puts.end() || std::any_of(open.Puts.begin(), open.Puts.end(), sameClaim);
        if (!clashes && open.Puts.size() < mostPerBatch_) {
            open.Puts.push_back(std::move(put));
            return {waiting_.back(), open.Puts.size() - 1};
        }
    }
    // Reached when nothing waits, the last batch is full or the put clashes with it. From here on
    // the older batch takes no more puts, so the later put of a key is also queued later.
    waiting_.push_back(std::make_shared<Batch>(executor_));
    waiting_.back()->Puts.push_back(std::move(put));
    return {waiting_.back(), 0};
}

void EtcdPutBatcher::SendWhileSlotsAreFree() {
    while (inFlight_ < mostInFlight_ && !waiting_.empty()) {
        std::shared_ptr<Batch> batch = std::move(waiting_.front());
        waiting_.pop_front();
        // Counted here rather than in SendAsync, so that the loop's next check already sees the
        // slot taken.
        ++inFlight_;
        ++sent_;
        asio::co_spawn(executor_, SendAsync(std::move(batch)), asio::detached);
    }
}

asio::awaitable<void> EtcdPutBatcher::SendAsync(std::shared_ptr<Batch> batch) {
    // Counted first, because the puts are moved away into the send.
    const std::size_t count = batch->Puts.size();
    try {
        // Named before it is awaited: g++ 12 destroys temporaries that own
        // memory twice when they stand in a co_await expression.
        asio::awaitable<std::vector<bool>> sending = send_(std::move(batch->Puts));
        batch->Made = co_await std::move(sending);
        if (batch->Made.size() != count) throw std::logic_error("a batch's outcome does not match its puts");
    } catch (...) {
        batch->Failure = std::current_exception();
    }
    // Reached after success and failure alike; otherwise the waiters would hang and the slot would
    // stay taken.
    batch->Finished = true;
    batch->Done.cancel();
    --inFlight_;
    SendWhileSlotsAreFree();
}

}  // namespace quorvel
