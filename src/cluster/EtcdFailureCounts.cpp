/*
 * Shares failure counts through etcd while callers wait briefly or not at all. Add only notes a
 * failure in Pending and, if the key has no writer, starts one on the client's thread; the writer
 * moves the waiting failures into etcd with compare-and-swap transactions. ReadAsync has two
 * counts fetched on that thread, with what still waits in Pending added, and gives up after
 * readLimit_. This work shares one State, held by shared pointer so that it can outlast the
 * object.
 */
#include "cluster/EtcdFailureCounts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "cluster/EtcdClient.h"
#include "cluster/EtcdLeaseSlots.h"
#include "core/Text.h"
#include "core/ThrottledLine.h"

namespace quorvel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A lease takes the counts begun within this long, and lasts this much beyond their window.
constexpr std::chrono::seconds LeaseTurn{10};
constexpr std::size_t LeaseSlots = 4;
// Another appliance's failure of the same key between the read and the write: read again.
constexpr int MostTries = 8;

struct StoredCount {
    uint32_t Failures = 0;
    int64_t WindowEnd = 0;  // Unix seconds
};

std::string Format(const StoredCount& count) {
    return std::to_string(count.Failures) + " " + std::to_string(count.WindowEnd);
}

// A value this build cannot read counts as none: the next failure writes it afresh.
std::optional<StoredCount> Parse(std::string_view value) {
    // "3 1700000060" reads as 3 failures in a window ending at 1700000060. The bounds passed below
    // keep the first number within uint32_t, so the cast loses nothing.
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto failures = Text::TryParseInteger(value.substr(0, space), 0, UINT32_MAX);
    const auto end = Text::TryParseInteger(value.substr(space + 1), 0, INT64_MAX);
    if (!failures || !end) return std::nullopt;
    return StoredCount{static_cast<uint32_t>(*failures), *end};
}

int64_t UnixSecondsNow() { return static_cast<int64_t>(std::floor(UtcClock::Now().SecondsSince(UtcTime{}))); }

// The count while its window lasts.
std::optional<StoredCount> Current(const EtcdRange& range) {
    if (range.Values.empty()) return std::nullopt;
    auto count = Parse(range.Values.front().Value);
    // The key can outlive its window, since its lease runs longer, so the end is checked here; a
    // window that ends this very second is over.
    if (!count || count->WindowEnd <= UnixSecondsNow()) return std::nullopt;
    return count;
}

}  // namespace

struct EtcdFailureCounts::State {
    explicit State(EtcdClient& client) : Client(client) {}

    EtcdClient& Client;
    ThrottledLine Line{std::chrono::minutes(1)};
    // Guards Pending, which callers and the client's thread both change, and the lookups in
    // Leases. It is not held across a co_await: that would keep callers of Add waiting for the
    // length of a request.
    std::mutex Mutex;
    // This appliance's failures of each key not yet in etcd. One writer per
    // key takes all that are waiting at once, so that this appliance's
    // failures of one key never contend with each other.
    struct Unwritten {
        uint32_t Failures = 0;
        bool Writer = false;
    };
    std::unordered_map<std::string, Unwritten> Pending;
    // One set of slots per window length: a lease must outlast its counts' window.
    std::map<int64_t, std::unique_ptr<EtcdLeaseSlots>> Leases;

    uint32_t PendingOf(const std::string& key) {
        std::lock_guard lock(Mutex);
        auto found = Pending.find(key);
        return found == Pending.end() ? 0 : found->second.Failures;
    }

    EtcdLeaseSlots& SlotsFor(std::chrono::seconds window) {
        std::lock_guard lock(Mutex);
        auto& slots = Leases[window.count()];
        if (!slots) slots = std::make_unique<EtcdLeaseSlots>(LeaseSlots, LeaseTurn);
        // The reference stays valid after the lock is gone: no entry of Leases is erased, and the
        // slots live behind a pointer.
        return *slots;
    }

    asio::awaitable<int64_t> LeaseAsync(std::chrono::seconds window) {
        EtcdLeaseSlots& slots = SlotsFor(window);
        // Read before the grant is sent, so the slot's time is not later than the lease's start.
        // For a 60 s window the lease is asked for 70 s, enough for a count that begins 10 s after
        // the grant.
        const auto now = std::chrono::steady_clock::now();
        EtcdLeaseSlots::Pick pick = slots.Next(now);
        if (pick.Lease == 0) {
            pick.Lease = co_await Client.GrantLeaseAsync(window + LeaseTurn);
            slots.Granted(pick.Slot, pick.Lease, now);
        }
        co_return pick.Lease;
    }

    void LeaseLost(std::chrono::seconds window, int64_t lease) { SlotsFor(window).Lost(lease); }
};

namespace {

SharedFailureCount Counted(const EtcdRange& range, uint32_t pending) {
    SharedFailureCount count;
    if (auto stored = Current(range)) {
        count.Failures = stored->Failures;
        count.WindowEnd = UtcTime::FromSeconds(static_cast<double>(stored->WindowEnd));
    }
    // Three failures in etcd and two waiting here make five. Without a running window in etcd only
    // the waiting ones count, and WindowEnd keeps its default.
    count.Failures += pending;
    return count;
}

asio::awaitable<SharedFailureCounts::Counts> ReadBothAsync(std::shared_ptr<EtcdFailureCounts::State> state,
                                                           std::array<std::string, 2> keys) {
    // A login waits for these: the member nearest answers them alone, a failure
    // committed a moment ago perhaps unseen, as one still being written is.
    auto first = state->Client.RangeAsync(keys[0], false, EtcdReadLevel::Serializable);
    auto second = state->Client.RangeAsync(keys[1], false, EtcdReadLevel::Serializable);
    // Named before it is awaited: g++ 12 destroys temporaries that own memory twice in a co_await expression.
    auto both = std::move(first) && std::move(second);
    // Both ranges run at once, so the pair takes as long as the slower one. If either fails, the
    // other is cancelled and the failure is thrown, so the caller gets both counts or none.
    auto [one, other] = co_await std::move(both);
    co_return SharedFailureCounts::Counts{Counted(one, state->PendingOf(keys[0])),
                                          Counted(other, state->PendingOf(keys[1]))};
}

asio::awaitable<void> AddAsync(const std::shared_ptr<EtcdFailureCounts::State>& state, const std::string& key,
                               std::chrono::seconds window, uint32_t failures) {
    for (int tries = 0; tries < MostTries; ++tries) {
        const EtcdRange range = co_await state->Client.RangeAsync(key, false);
        const std::optional<StoredCount> stored = Current(range);
        // Taken even when the stored count has expired or cannot be read: the transaction compares
        // the key as it stands, and 0 would hold only for an absent key.
        const int64_t modRevision = range.Values.empty() ? 0 : range.Values.front().ModRevision;
        EtcdPut put{key, ""};
        if (stored) {
            // The window keeps its end: "3 1700000060" and 2 more failures become "5 1700000060".
            // The lease is passed along because an etcd put without one detaches the key from its
            // lease, and the key would then not expire by itself.
            put.Value = Format({stored->Failures + failures, stored->WindowEnd});
            put.Lease = range.Values.front().Lease;
        } else {
            put.Value = Format({failures, UnixSecondsNow() + window.count()});
            put.Lease = co_await state->LeaseAsync(window);
        }
        const EtcdTxn txn{{{key, modRevision}}, {put}, {}};
        try {
            // A compare that fails goes round the loop to read again. An EtcdUnavailableError
            // passes through instead, since the transaction may have been done, and adding once
            // more could count the same failures twice.
            if ((co_await state->Client.TxnAsync(txn)).Succeeded) co_return;
        } catch (const EtcdRequestError&) {
            // Most likely the lease is gone; its slot gets a new one.
            if (!stored) state->LeaseLost(window, put.Lease);
            throw;
        }
    }
    throw std::runtime_error("the count changed at every one of " + std::to_string(MostTries) + " tries");
}

// Until no failure of `key` waits: each round writes all that wait.
asio::awaitable<void> WriteAsync(std::shared_ptr<EtcdFailureCounts::State> state, std::string key,
                                 std::chrono::seconds window) {
    for (;;) {
        uint32_t failures = 0;
        {
            std::lock_guard lock(state->Mutex);
            // Needs no check for a missing entry: Add made it before starting this writer, and
            // nothing else removes it while the writer runs.
            auto found = state->Pending.find(key);
            // Finding nothing left and removing the entry happen under one lock, so an Add comes
            // either before, and its failure is seen here, or after, and starts a new writer.
            if (found->second.Failures == 0) {
                state->Pending.erase(found);
                co_return;
            }
            failures = found->second.Failures;
        }
        co_await AddAsync(state, key, window, failures);
        std::lock_guard lock(state->Mutex);
        // Subtracted, not set to zero: if 2 were taken and 1 more arrived during the write, 3 - 2
        // leaves 1 for the next round.
        state->Pending.at(key).Failures -= failures;
    }
}

asio::awaitable<void> ClearAsync(std::shared_ptr<EtcdFailureCounts::State> state, std::string key) {
    const EtcdDelete erase{key};
    co_await state->Client.DeleteAsync(erase);
}

}  // namespace

EtcdFailureCounts::EtcdFailureCounts(EtcdClient& client, const std::string& prefix, std::string hashKey,
                                     std::chrono::milliseconds readLimit)
    : prefix_(prefix + "budgets/"),
      hashKey_(std::move(hashKey)),
      readLimit_(readLimit),
      state_(std::make_shared<State>(client)) {}

// Work still on the client's thread holds state_ for itself and does not touch this object, so it
// may finish later. A ReadAsync still being awaited does use the object, which must outlive it.
EtcdFailureCounts::~EtcdFailureCounts() = default;

// Appliances with the same prefix and hash key get the same etcd key for an identity, which is how
// their failures meet in one count. The 32 bytes of the HMAC become 64 lowercase hex digits.
// Changing any part of this form would leave running counts behind under their old keys.
std::string EtcdFailureCounts::KeyOf(std::string_view kind, std::string_view identity) const {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), hashKey_.data(), static_cast<int>(hashKey_.size()),
              reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest.data(), &length)) {
        throw std::runtime_error("HMAC-SHA256 of a budget's key failed");
    }
    const std::string_view bytes(reinterpret_cast<const char*>(digest.data()), length);
    return prefix_ + std::string(kind) + "/" + Text::ToLowerInvariant(Text::HexUpper(bytes));
}

// Races the read, on the client's thread, against a timer on the caller's executor. An answer or a
// failure ends the wait early by cancelling the timer; at the limit the caller goes on with an
// empty result.
asio::awaitable<std::optional<SharedFailureCounts::Counts>> EtcdFailureCounts::ReadAsync(std::array<std::string, 2> keys) {
    // The read may end after the caller gave up on it: it then touches neither the caller's timer nor its executor.
    struct Outcome {
        std::mutex Mutex;
        asio::steady_timer* Waiting = nullptr;
        std::optional<Counts> Read;
        std::string Failure;
    };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer arrived(executor, readLimit_);
    auto outcome = std::make_shared<Outcome>();
    outcome->Waiting = &arrived;
    asio::co_spawn(state_->Client.Executor(), ReadBothAsync(state_, std::move(keys)),
                   [outcome, executor](std::exception_ptr failure, Counts counts) {
                       std::lock_guard lock(outcome->Mutex);
                       if (!outcome->Waiting) return;
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               outcome->Failure = e.what();
                           }
                       } else {
                           outcome->Read = counts;
                       }
                       // A timer must not be used from two threads at once, so the cancel is
                       // handed to the caller's executor. The pointer is looked at again there, as
                       // the wait may have ended by itself in the meantime.
                       asio::post(executor, [outcome] {
                           std::lock_guard woken(outcome->Mutex);
                           if (outcome->Waiting) outcome->Waiting->cancel();
                       });
                   });
    co_await arrived.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(outcome->Mutex);
    // Cleared under the lock before `arrived` goes out of scope, so a late answer finds no timer
    // to cancel.
    outcome->Waiting = nullptr;
    // Decided by what arrived, not by how the wait ended: a read that came in just as the limit
    // passed is still used.
    if (!outcome->Read) {
        const std::string why = outcome->Failure.empty()
                                    ? "no answer from etcd within " + std::to_string(readLimit_.count()) + " ms"
                                    : outcome->Failure;
        state_->Line.Write("[Cluster] Failure budgets are counted by this appliance alone for now (" + why + ")");
    }
    co_return outcome->Read;
}

void EtcdFailureCounts::Add(const std::string& key, std::chrono::seconds window) {
    {
        std::lock_guard lock(state_->Mutex);
        auto [found, fresh] = state_->Pending.try_emplace(key);
        // Only a key not yet waiting can be turned away: with 1024 entries a new one makes 1025
        // and is taken out again, while a further failure of a waiting key is still added.
        if (fresh && state_->Pending.size() > MostWriting) {
            state_->Pending.erase(found);
            state_->Line.Write("[Cluster] A failure was counted by this appliance alone: the failures of " +
                               std::to_string(MostWriting) + " others are on their way to etcd");
            return;
        }
        ++found->second.Failures;
        // The first failure sets Writer and goes on to start the coroutine; later ones return here
        // and leave theirs for it to pick up.
        if (std::exchange(found->second.Writer, true)) return;
    }
    asio::co_spawn(state_->Client.Executor(), WriteAsync(state_, key, window),
                   [state = state_, key](std::exception_ptr failure) {
                       if (!failure) return;
                       {
                           // What was not written stays this appliance's own count.
                           std::lock_guard lock(state->Mutex);
                           // This drops the Writer mark too, so the next Add of the key starts a
                           // new writer. Left in place, the mark would keep later failures waiting
                           // for a writer that has ended.
                           state->Pending.erase(key);
                       }
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                           state->Line.Write(std::string("[Cluster] A failure was counted by this appliance alone: ") +
                                             e.what());
                       }
                   });
}

// Returns before the deletion is done. With the key gone, the next failure written finds no count
// and begins a new window.
void EtcdFailureCounts::Clear(const std::string& key) {
    asio::co_spawn(state_->Client.Executor(), ClearAsync(state_, key), [state = state_](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            state->Line.Write(std::string("[Cluster] A success could not end its failures' count in etcd: ") + e.what());
        }
    });
}

// An entry stays until its writer has ended, so a key whose last write is still under way is
// counted.
std::size_t EtcdFailureCounts::Writing() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Pending.size();
}

}  // namespace quorvel
