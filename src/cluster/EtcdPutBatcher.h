#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "cluster/EtcdClient.h"

namespace quorvel {

// Puts that arrive while others are on their way to etcd go together, as one
// transaction: etcd applies a batch of puts for about what one costs, so
// under load the puts a second grow with the batches instead of waiting in
// line one request each. A put that finds a request slot free goes at once.
// A key put twice in one batch goes with its later value (etcd refuses a key
// twice in one transaction), and both puts complete with the batch.
//
// Everything runs on the executor's one thread: PutAsync is awaited there.
class EtcdPutBatcher {
public:
    // Sends one batch, whole or not at all; it may fill in the puts' leases.
    using Send = std::function<boost::asio::awaitable<void>(std::vector<EtcdPut>)>;

    EtcdPutBatcher(boost::asio::io_context::executor_type executor, std::size_t mostInFlight,
                   std::size_t mostPerBatch, Send send);
    EtcdPutBatcher(const EtcdPutBatcher&) = delete;
    EtcdPutBatcher& operator=(const EtcdPutBatcher&) = delete;

    // Completes once the batch holding `put` is in etcd, or with the batch's failure.
    boost::asio::awaitable<void> PutAsync(EtcdPut put);

    // Batches sent so far; for the tests' look at how puts were grouped.
    std::size_t BatchesSent() const { return sent_; }

private:
    struct Batch;

    std::shared_ptr<Batch> JoinBatch(EtcdPut put);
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
