#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ClientKey.h"
#include "core/RecencyTable.h"
#include "core/RefusalNotices.h"
#include "core/SharedFailureCounts.h"

namespace quorvel {

// What a game client's login may cost the federation before the shards are
// asked: a rate per client address, a failure budget per client address and
// account name, and a pace per account name from every address together. A
// refused login reaches no shard, so the federation is no password oracle and
// no shard's own limiter counts the appliance for one client's guesses.
// Shared by every I/O thread; each table holds at most Limits::Capacity
// entries and forgets the least recently used first. Account names are kept
// as a keyed hash, never as text. With shared counts (a cluster), both
// failure budgets count every appliance's failures; the rate and the name's
// pace stay this appliance's own.
class LoginBudgets {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Limits {
        // Logins asked of the shards per minute per client: a burst of this
        // many, then one every 60 s / this. 0: no rate.
        std::size_t LoginsPerMinute = 10;
        // Failures of one client and name within the window before that pair
        // is refused until the window, begun by its first failure, ends. 0: off.
        std::size_t MaxFailures = 5;
        // 0 turns both failure budgets off.
        std::chrono::seconds FailureWindow{900};
        // Failures of one name from every client within the window before only
        // one login of it a Pace is asked of the shards. 0: off.
        std::size_t MaxFailuresPerName = 20;
        std::chrono::seconds Pace{30};
        std::size_t Capacity = 100'000;
    };

    enum class Refusal : uint8_t { None, Rate, Failures, NamePace };

    enum class Outcome : uint8_t {
        Failed,        // every shard asked refused
        Succeeded,     // a shard accepted: clears the pair's failures
        Inconclusive,  // no shard was asked, or the appliance stopped: neither
    };

    // One login's claim on the budgets: refused, or allowed and counted as in
    // flight until Finish (or the destructor, as Inconclusive).
    class Attempt {
    public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        Attempt(const Attempt&) = delete;
        ~Attempt() { Finish(Outcome::Inconclusive); }

        Refusal Refused() const { return refused_; }
        // Refused, and the first refusal of its kind for this client this minute.
        bool WorthALine() const { return worthALine_; }
        const ClientKey& Client() const { return client_; }
        void Finish(Outcome outcome);

    private:
        friend class LoginBudgets;
        Attempt(LoginBudgets* budgets, ClientKey client, uint64_t name) : budgets_(budgets), client_(client), name_(name) {}
        LoginBudgets* budgets_;  // none: nothing in flight
        ClientKey client_;
        uint64_t name_;
        Refusal refused_ = Refusal::None;
        bool worthALine_ = false;
        // The shared counts' keys, pair first; empty without shared counts.
        std::array<std::string, 2> sharedKeys_;
        bool pairCountSeen_ = false;
    };

    // `shared`: counts kept with the cluster's other appliances; it must outlive the budgets.
    explicit LoginBudgets(Limits limits, Clock clock = &std::chrono::steady_clock::now,
                          SharedFailureCounts* shared = nullptr);
    LoginBudgets(const LoginBudgets&) = delete;
    LoginBudgets& operator=(const LoginBudgets&) = delete;

    // `accountName` as the login packet holds it: up to its first NUL, letters in any case.
    Attempt Begin(const boost::asio::ip::address& client, std::string_view accountName);
    // Begin, with the failures of the shared counts when there are any and
    // they are read in time; this appliance's own count otherwise.
    boost::asio::awaitable<Attempt> BeginAsync(boost::asio::ip::address client, std::string accountName);

    const Limits& Settings() const { return limits_; }
    std::size_t TrackedClients() const;
    std::size_t TrackedPairs() const;
    std::size_t TrackedNames() const;

private:
    struct PairKey {
        ClientKey Client;
        uint64_t Name = 0;
        bool operator==(const PairKey&) const = default;
    };
    struct PairKeyHash {
        std::size_t operator()(const PairKey& key) const noexcept { return ClientKeyHash{}(key.Client) ^ key.Name; }
    };
    struct NameHash {
        std::size_t operator()(uint64_t name) const noexcept { return static_cast<std::size_t>(name); }
    };
    using Nanoseconds = int64_t;  // on the clock's own epoch
    // The rate as a theoretical arrival time: the bucket is full when it is in the past.
    struct ClientEntry {
        Nanoseconds Due = INT64_MIN;
    };
    struct FailureEntry {
        uint32_t Failures = 0;
        uint32_t InFlight = 0;
        Nanoseconds WindowStart = 0;
        Nanoseconds LastAsked = INT64_MIN;  // names only
    };

    bool RateEnabled() const { return limits_.LoginsPerMinute > 0; }
    bool PairsEnabled() const { return limits_.MaxFailures > 0 && limits_.FailureWindow.count() > 0; }
    bool NamesEnabled() const { return limits_.MaxFailuresPerName > 0 && limits_.FailureWindow.count() > 0; }
    uint64_t NameKey(std::string_view accountName) const;
    Nanoseconds Now() const;
    void ForgetPassedWindow(FailureEntry& entry, Nanoseconds now) const;
    Attempt Begin(const boost::asio::ip::address& client, std::string_view accountName,
                  std::array<std::string, 2> sharedKeys, const std::optional<SharedFailureCounts::Counts>& seen);
    Refusal Decide(const ClientKey& client, uint64_t name, Nanoseconds now,
                   const std::optional<SharedFailureCounts::Counts>& seen);
    void Finish(const Attempt& attempt, Outcome outcome);
    void Share(const Attempt& attempt, Outcome outcome);
    static void Record(FailureEntry& entry, Outcome outcome, Nanoseconds now);

    const Limits limits_;
    const Clock clock_;
    SharedFailureCounts* const shared_;
    const std::array<uint8_t, 32> nameKey_;
    mutable std::mutex mutex_;
    RecencyTable<ClientKey, ClientEntry, ClientKeyHash> clients_;
    RecencyTable<PairKey, FailureEntry, PairKeyHash> pairs_;
    RecencyTable<uint64_t, FailureEntry, NameHash> names_;
    RefusalNotices notices_;
};

}  // namespace quorvel
