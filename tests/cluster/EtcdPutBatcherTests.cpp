/*
 * Drives the put batcher with an io_context that the test runs by hand, so nothing depends on real
 * time. Put starts a put and runs whatever is ready; the batcher passes its batches to SendAsync,
 * which parks each one on a timer. Answer releases one parked batch by its index, in whatever
 * order the test wants, and runs the loop again, after which the outcomes are set and a follow-up
 * batch has been recorded. Batch indexes count from 0 in the order of sending.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/EtcdPutBatcher.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;

// A stand-in for etcd: each batch sent waits until the test answers it, so
// the test decides what is in flight while more puts arrive; a claim is made
// when its key was never claimed before.
class BatcherFixture : public ::testing::Test {
protected:
    // One batch as the batcher handed it over. The timer serves as a signal, not a clock, and
    // Fails must be set before the timer is cancelled, because the waiting coroutine reads it on
    // waking.
    struct Sent {
        std::vector<EtcdBatchedPut> Puts;
        std::unique_ptr<asio::steady_timer> Answer;
        bool Fails = false;
    };

    EtcdPutBatcher MakeBatcher(std::size_t inFlight, std::size_t perBatch) {
        return EtcdPutBatcher(io.get_executor(), inFlight, perBatch,
                              [this](std::vector<EtcdBatchedPut> puts) { return SendAsync(std::move(puts)); });
    }

    asio::awaitable<std::vector<bool>> SendAsync(std::vector<EtcdBatchedPut> puts) {
        auto& sent = batches.emplace_back(std::make_unique<Sent>());
        sent->Puts = std::move(puts);
        // This timer never expires by itself. Cancelling it ends the wait with an error code,
        // which as_tuple returns as a value instead of throwing.
        sent->Answer = std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        // The list can grow while this coroutine is suspended, which may leave the reference into
        // it dangling. The object on the heap stays where it is, so only this pointer is used
        // after the wait.
        Sent* self = sent.get();
        co_await self->Answer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->Fails) throw std::runtime_error("etcd refused the batch");
        std::vector<bool> made;
        // insert tells whether the claimed key is new: the first nonce/a/1 gives true, the second
        // false. A put without a claim counts as made in any case.
        for (const auto& put : self->Puts) made.push_back(!put.Claim || claimed.insert(put.Claim->Key).second);
        co_return made;
    }

    // Starts a put, claiming `claim` when one is given; `outcome` becomes
    // "ok", "taken" or the failure's text when it completes.
    void Put(EtcdPutBatcher& batcher, std::string key, std::string value, std::string& outcome,
             std::string claim = {}) {
        EtcdBatchedPut put{{std::move(key), std::move(value)}, std::nullopt};
        if (!claim.empty()) put.Claim = EtcdPut{std::move(claim), ""};
        // The completion handler holds outcome by reference, so the caller's string must live
        // until the put completes.
        asio::co_spawn(io, batcher.PutAsync(std::move(put)),
                       [&outcome](std::exception_ptr failure, bool made) {
                           if (!failure) {
                               outcome = made ? "ok" : "taken";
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
        // poll runs what is ready and returns, where run would block on the parked timers.
        io.poll();
    }

    // Cancelling wakes only a wait that has already begun. That holds here because Put and Answer
    // both run the loop until a new batch is parked.
    void Answer(std::size_t batch, bool fails = false) {
        batches.at(batch)->Fails = fails;
        batches.at(batch)->Answer->cancel();
        Run();
    }

    // Renders each put as key=value, followed by a plus sign and the claimed key if there is one,
    // as in live/a=1+nonce/a/1.
    static std::vector<std::string> Keys(const Sent& sent) {
        std::vector<std::string> keys;
        for (const auto& put : sent.Puts) {
            keys.push_back(put.Put.Key + "=" + put.Put.Value + (put.Claim ? "+" + put.Claim->Key : ""));
        }
        return keys;
    }

    asio::io_context io;
    std::vector<std::unique_ptr<Sent>> batches;
    std::set<std::string> claimed;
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

    // The second batch is answered first, which frees one slot while the batch of a is still in
    // flight. The three waiting puts then leave as one batch, in the order they came.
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

    // Four puts wait behind busy, with room for 2 keys in a batch. Both puts of k share one entry,
    // so k=new and m=1 fill the batch and n stays for the next. The put whose value was replaced
    // still completes as ok.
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
    // b and c waited together and went as batch 1, so this one failure reaches both, while the
    // failure of batch 0 touched only a.
    Answer(1, true);
    EXPECT_EQ(second, "etcd refused the batch");
    EXPECT_EQ(third, "etcd refused the batch");

    std::string after;
    Put(batcher, "d", "1", after);
    ASSERT_EQ(batches.size(), 3u) << "a failure frees its slot";
    Answer(2);
    EXPECT_EQ(after, "ok");
}

TEST_F(BatcherFixture, AClaimedPutSharesNoBatchWithItsKeysAndATakenClaimRefusesOnlyItsOwnPut) {
    EtcdPutBatcher batcher = MakeBatcher(1, 120);
    std::string busy, first, replay, plain, other, sameLive;
    Put(batcher, "busy", "x", busy);
    Put(batcher, "live/a", "1", first, "nonce/a/1");
    Put(batcher, "live/a", "2", replay, "nonce/a/1");
    Put(batcher, "live/b", "1", other, "nonce/b/1");
    Put(batcher, "live/b", "2", sameLive);

    // A batch stops at the first put that clashes with it. So live/b=1 stays behind live/a=2,
    // though it clashes with nothing in batch 1, and the order of arrival is kept.
    Answer(0);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(Keys(*batches[1]), (std::vector<std::string>{"live/a=1+nonce/a/1"}))
        << "the same claim, or a plain put of a claimed put's key, waits for the next batch";
    Answer(1);
    EXPECT_EQ(first, "ok");
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(Keys(*batches[2]), (std::vector<std::string>{"live/a=2+nonce/a/1", "live/b=1+nonce/b/1"}));
    // Batch 1 has claimed nonce/a/1, so the second claim of it gives false here, while nonce/b/1
    // in the same batch is new and gives true.
    Answer(2);
    EXPECT_EQ(replay, "taken");
    EXPECT_EQ(other, "ok") << "a claim taken already refuses its own put only";
    ASSERT_EQ(batches.size(), 4u);
    EXPECT_EQ(Keys(*batches[3]), (std::vector<std::string>{"live/b=2"}));
    Answer(3);
    EXPECT_EQ(sameLive, "ok");

    Put(batcher, "plain", "1", plain);
    Answer(4);
    EXPECT_EQ(plain, "ok");
}

}  // namespace
}  // namespace quorvel
