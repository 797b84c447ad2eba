#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/EtcdPutBatcher.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;

// A stand-in for etcd: each batch sent waits until the test answers it, so
// the test decides what is in flight while more puts arrive.
class BatcherFixture : public ::testing::Test {
protected:
    struct Sent {
        std::vector<EtcdPut> Puts;
        std::unique_ptr<asio::steady_timer> Answer;
        bool Fails = false;
    };

    EtcdPutBatcher MakeBatcher(std::size_t inFlight, std::size_t perBatch) {
        return EtcdPutBatcher(io.get_executor(), inFlight, perBatch,
                              [this](std::vector<EtcdPut> puts) { return SendAsync(std::move(puts)); });
    }

    asio::awaitable<void> SendAsync(std::vector<EtcdPut> puts) {
        auto& sent = batches.emplace_back(std::make_unique<Sent>());
        sent->Puts = std::move(puts);
        sent->Answer = std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        Sent* self = sent.get();
        co_await self->Answer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->Fails) throw std::runtime_error("etcd refused the batch");
    }

    // Starts a put; `outcome` becomes "ok" or the failure's text when it completes.
    void Put(EtcdPutBatcher& batcher, std::string key, std::string value, std::string& outcome) {
        asio::co_spawn(io, batcher.PutAsync(EtcdPut{std::move(key), std::move(value)}),
                       [&outcome](std::exception_ptr failure) {
                           if (!failure) {
                               outcome = "ok";
                               return;
                           }
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               outcome = e.what();
                           }
                       });
        Run();
    }

    // The io_context stops whenever it runs out of work; each step starts it again.
    void Run() {
        io.restart();
        io.poll();
    }

    void Answer(std::size_t batch, bool fails = false) {
        batches.at(batch)->Fails = fails;
        batches.at(batch)->Answer->cancel();
        Run();
    }

    static std::vector<std::string> Keys(const Sent& sent) {
        std::vector<std::string> keys;
        for (const auto& put : sent.Puts) keys.push_back(put.Key + "=" + put.Value);
        return keys;
    }

    asio::io_context io;
    std::vector<std::unique_ptr<Sent>> batches;
};

TEST_F(BatcherFixture, APutGoesAtOnceWhileASlotIsFreeAndTheRestGoTogetherWhenOneFrees) {
    EtcdPutBatcher batcher = MakeBatcher(2, 120);
    std::string a, b, c, d, e;
    Put(batcher, "a", "1", a);
    Put(batcher, "b", "1", b);
    ASSERT_EQ(batches.size(), 2u) << "each put found a free slot";
    Put(batcher, "c", "1", c);
    Put(batcher, "d", "1", d);
    Put(batcher, "e", "1", e);
    EXPECT_EQ(batches.size(), 2u) << "both slots busy: the others wait";

    Answer(1);
    EXPECT_EQ(b, "ok");
    EXPECT_EQ(a, "") << "a put completes with its own batch only";
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(Keys(*batches[2]), (std::vector<std::string>{"c=1", "d=1", "e=1"}));
    EXPECT_EQ(c, "");

    Answer(2);
    EXPECT_EQ(c + d + e, "okokok");
    Answer(0);
    EXPECT_EQ(a, "ok");
    EXPECT_EQ(batcher.BatchesSent(), 3u);
}

TEST_F(BatcherFixture, AKeyPutTwiceInOneBatchGoesOnceWithItsLaterValueAndBatchesKeepTheirSize) {
    EtcdPutBatcher batcher = MakeBatcher(1, 2);
    std::string first, again, later, other, third;
    Put(batcher, "busy", "x", first);
    Put(batcher, "k", "old", again);
    Put(batcher, "k", "new", later);
    Put(batcher, "m", "1", other);
    Put(batcher, "n", "1", third);

    Answer(0);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(Keys(*batches[1]), (std::vector<std::string>{"k=new", "m=1"}));
    Answer(1);
    EXPECT_EQ(again + later + other, "okokok");
    EXPECT_EQ(third, "");
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(Keys(*batches[2]), (std::vector<std::string>{"n=1"}));
    Answer(2);
    EXPECT_EQ(third, "ok");
}

TEST_F(BatcherFixture, AFailedBatchFailsEachOfItsPutsAndTheNextBatchStillGoes) {
    EtcdPutBatcher batcher = MakeBatcher(1, 120);
    std::string first, second, third;
    Put(batcher, "a", "1", first);
    Put(batcher, "b", "1", second);
    Put(batcher, "c", "1", third);

    Answer(0, true);
    EXPECT_EQ(first, "etcd refused the batch");
    EXPECT_EQ(second, "");
    Answer(1, true);
    EXPECT_EQ(second, "etcd refused the batch");
    EXPECT_EQ(third, "etcd refused the batch");

    std::string after;
    Put(batcher, "d", "1", after);
    ASSERT_EQ(batches.size(), 3u) << "a failure frees its slot";
    Answer(2);
    EXPECT_EQ(after, "ok");
}

}  // namespace
}  // namespace quorvel
