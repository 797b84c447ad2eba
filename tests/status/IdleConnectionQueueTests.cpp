/*
 * Checks which connection IdleConnectionQueue closes or refuses when all places, or those of one
 * client, are taken. A connection is admitted idle and may be evicted until Busy is called on its
 * place; destroying the place gives it back. Two tests trace exact sequences through the
 * Connections helper, and the last has four threads use one queue at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "status/IdleConnectionQueue.h"

namespace quorvel {
namespace {

boost::asio::ip::address Client(const char* text) { return boost::asio::ip::make_address(text); }

// Connections of a test, each knowing whether the queue closed it.
struct Connections {
    // Declared before Places, so that on destruction the places still held end while the queue
    // exists.
    IdleConnectionQueue Queue;
    // Gets one entry per Open, empty when refused, so an index is the order of the Open calls.
    std::vector<std::optional<IdleConnectionQueue::Place>> Places;
    std::vector<std::string> Closed;

    Connections(std::size_t limit, std::size_t perClient) : Queue(limit, perClient) {}

    // Whether `name` was admitted; runs the eviction the admission asks for.
    bool Open(const std::string& name, const char* client) {
        // The callback may run during a later Open, so it holds its own copy of the name.
        auto admission = Queue.Admit(Client(client), [this, name] { Closed.push_back(name); });
        // Admit only hands over the evicted connection's callback; running it is the caller's
        // part.
        if (admission.Evicted) admission.Evicted();
        Places.push_back(std::move(admission.Admitted));
        return Places.back().has_value();
    }
};

TEST(IdleConnectionQueueTest, ANewcomerTakesThePlaceOfTheOldestConnectionWithoutItsRequest) {
    Connections c(3, 3);
    EXPECT_TRUE(c.Open("a", "192.0.2.1"));
    EXPECT_TRUE(c.Open("b", "192.0.2.2"));
    EXPECT_TRUE(c.Open("c", "192.0.2.3"));
    EXPECT_TRUE(c.Closed.empty());
    // The oldest of the three is now busy, so the next eviction skips "a" and takes "b".
    c.Places[0]->Busy();

    EXPECT_TRUE(c.Open("d", "192.0.2.4"));
    EXPECT_EQ(c.Closed, std::vector<std::string>{"b"}) << "a sent its request and keeps its place";
    EXPECT_EQ(c.Queue.Count(), 3u);
    EXPECT_TRUE(c.Open("e", "192.0.2.4"));
    EXPECT_EQ(c.Closed, (std::vector<std::string>{"b", "c"}));

    c.Places[3]->Busy();
    c.Places[4]->Busy();
    EXPECT_FALSE(c.Open("f", "192.0.2.5")) << "every place is answering a request";
    EXPECT_EQ(c.Closed.size(), 2u);

    // An evicted connection ending later gives back no place it no longer holds.
    c.Places[1].reset();
    // "b" lost its place to "d", so the three places are still those of "a", "d" and "e".
    EXPECT_EQ(c.Queue.Count(), 3u);
    c.Places[0].reset();
    EXPECT_EQ(c.Queue.Count(), 2u);
    EXPECT_TRUE(c.Open("g", "192.0.2.5"));
    EXPECT_EQ(c.Closed.size(), 2u);
}

// With ten places in all the queue never fills here; the evictions come from the limit of two per
// client.
TEST(IdleConnectionQueueTest, AFullClientGivesUpItsOwnOldestOrIsRefused) {
    Connections c(10, 2);
    EXPECT_TRUE(c.Open("other", "192.0.2.9"));
    EXPECT_TRUE(c.Open("a1", "192.0.2.1"));
    EXPECT_TRUE(c.Open("a2", "::ffff:192.0.2.1"));
    EXPECT_TRUE(c.Open("a3", "192.0.2.1"));
    EXPECT_EQ(c.Closed, std::vector<std::string>{"a1"}) << "not the older connection of another client";

    c.Places[2]->Busy();
    c.Places[3]->Busy();
    EXPECT_FALSE(c.Open("a4", "192.0.2.1")) << "its two connections are answering";
    EXPECT_EQ(c.Queue.Count(), 3u);

    // An IPv6 client is its /64.
    EXPECT_TRUE(c.Open("v1", "2001:db8:1:2::1"));
    EXPECT_TRUE(c.Open("v2", "2001:db8:1:2::2"));
    EXPECT_TRUE(c.Open("v3", "2001:db8:1:2::3"));
    EXPECT_EQ(c.Closed, (std::vector<std::string>{"a1", "v1"}));
    // The fourth group differs, so this is another /64 with places of its own.
    EXPECT_TRUE(c.Open("w1", "2001:db8:1:3::1"));
    EXPECT_EQ(c.Closed.size(), 2u);

    // Its places back, the client gets in again.
    c.Places[2].reset();
    EXPECT_TRUE(c.Open("a5", "192.0.2.1"));
    EXPECT_EQ(c.Closed.size(), 2u);
}

TEST(IdleConnectionQueueTest, ThreadsAdmittingAndEndingAtOnceNeverHoldMoreThanTheLimit) {
    IdleConnectionQueue queue(8, 4);
    // Atomic because the callbacks run on whichever thread's admission caused the eviction.
    std::atomic<std::size_t> evicted{0};
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const auto client = Client(("192.0.2." + std::to_string(t + 1)).c_str());
            std::deque<IdleConnectionQueue::Place> held;
            for (int i = 0; i < 2000; ++i) {
                auto admission = queue.Admit(client, [&evicted] { ++evicted; });
                if (admission.Evicted) admission.Evicted();
                if (queue.Count() > queue.Limit()) over = true;
                if (admission.Admitted) {
                    if (i % 3 == 0) admission.Admitted->Busy();
                    held.push_back(std::move(*admission.Admitted));
                }
                // More than the per-address limit, so that each thread evicts its own idle places
                // however the threads happen to interleave.
                while (held.size() > 5) held.pop_front();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(over);
    EXPECT_GT(evicted.load(), 0u);
    // Each thread's `held` is destroyed as the thread ends, so after the joins every place must be
    // back.
    EXPECT_EQ(queue.Count(), 0u);
}

}  // namespace
}  // namespace quorvel
