#include "cluster/EtcdPutBatcher.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace quorvel {

namespace asio = boost::asio;

struct EtcdPutBatcher::Batch {
    explicit Batch(asio::io_context::executor_type executor) : Done(executor, asio::steady_timer::time_point::max()) {}

    std::vector<EtcdPut> Puts;
    // Cancelled when the batch has its outcome, which wakes every put waiting on it.
    asio::steady_timer Done;
    bool Finished = false;
    std::exception_ptr Failure;
};

EtcdPutBatcher::EtcdPutBatcher(asio::io_context::executor_type executor, std::size_t mostInFlight,
                               std::size_t mostPerBatch, Send send)
    : executor_(executor), mostInFlight_(mostInFlight), mostPerBatch_(mostPerBatch), send_(std::move(send)) {}

asio::awaitable<void> EtcdPutBatcher::PutAsync(EtcdPut put) {
    std::shared_ptr<Batch> batch = JoinBatch(std::move(put));
    SendWhileSlotsAreFree();
    if (!batch->Finished) co_await batch->Done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (batch->Failure) std::rethrow_exception(batch->Failure);
}

std::shared_ptr<EtcdPutBatcher::Batch> EtcdPutBatcher::JoinBatch(EtcdPut put) {
    if (waiting_.empty() || waiting_.back()->Puts.size() >= mostPerBatch_) {
        waiting_.push_back(std::make_shared<Batch>(executor_));
    }
    std::shared_ptr<Batch> batch = waiting_.back();
    auto same = std::find_if(batch->Puts.begin(), batch->Puts.end(),
                             [&put](const EtcdPut& held) { return held.Key == put.Key; });
    if (same != batch->Puts.end()) {
        *same = std::move(put);
    } else {
        batch->Puts.push_back(std::move(put));
    }
    return batch;
}

void EtcdPutBatcher::SendWhileSlotsAreFree() {
    while (inFlight_ < mostInFlight_ && !waiting_.empty()) {
        std::shared_ptr<Batch> batch = std::move(waiting_.front());
        waiting_.pop_front();
        ++inFlight_;
        ++sent_;
        asio::co_spawn(executor_, SendAsync(std::move(batch)), asio::detached);
    }
}

asio::awaitable<void> EtcdPutBatcher::SendAsync(std::shared_ptr<Batch> batch) {
    try {
        // Named before it is awaited: g++ 12 destroys temporaries that own
        // memory twice when they stand in a co_await expression.
        asio::awaitable<void> sending = send_(std::move(batch->Puts));
        co_await std::move(sending);
    } catch (...) {
        batch->Failure = std::current_exception();
    }
    batch->Finished = true;
    batch->Done.cancel();
    --inFlight_;
    SendWhileSlotsAreFree();
}

}  // namespace quorvel
