#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cluster/EtcdClient.h"

namespace quorvel {

// One caller's part of a batch: Put, or, with a Claim, Put and the Claim
// together, only while the Claim's key has no value.
struct EtcdBatchedPut {
    EtcdPut Put;
    std::optional<EtcdPut> Claim;
};

// Puts that arrive while others are on their way to etcd go together, as one
// transaction: etcd applies a batch of puts for about what one costs, so
// under load the puts a second grow with the batches instead of waiting in
// line one request each. A put that finds a request slot free goes at once.
// A key put twice in one batch goes with its later value (etcd refuses a key
// twice in one transaction), and both puts complete with the batch; a claimed
// put never shares a batch with another of its keys, so a second claim of a
// key finds it taken.
//
// Everything runs on the executor's one thread: PutAsync is awaited there.
class EtcdPutBatcher {
public:
    // Sends one batch, whole or not at all, and tells for each of its puts
    // whether it was made; it may fill in the puts' leases.
    using Send = std::function<boost::asio::awaitable<std::vector<bool>>(std::vector<EtcdBatchedPut>)>;

    EtcdPutBatcher(boost::asio::io_context::executor_type executor, std::size_t mostInFlight,
                   std::size_t mostPerBatch, Send send);
    EtcdPutBatcher(const EtcdPutBatcher&) = delete;
    EtcdPutBatcher& operator=(const EtcdPutBatcher&) = delete;

    // Completes once the batch holding `put` is in etcd, or with the batch's
    // failure; false when its claim's key had a value, and nothing of it was put.
    boost::asio::awaitable<bool> PutAsync(EtcdBatchedPut put);

    // Batches sent so far; for the tests' look at how puts were grouped.
    std::size_t BatchesSent() const { return sent_; }

private:
    struct Batch;

    // The batch that took `put`, and its place there.
    std::pair<std::shared_ptr<Batch>, std::size_t> JoinBatch(EtcdBatchedPut put);
    void SendWhileSlotsAreFree();
    boost::asio::awaitable<void> SendAsync(std::shared_ptr<Batch> batch);

    boost::asio::io_context::executor_type executor_;
    const std::size_t mostInFlight_;
    const std::size_t mostPerBatch_;
    Send send_;
    // Waiting for a slot, oldest first; only the last takes more puts.
    std::deque<std::shared_ptr<Batch>> waiting_;
    std::size_t inFlight_ = 0;
    std::size_t sent_ = 0;
};

}  // namespace quorvel
