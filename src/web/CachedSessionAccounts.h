#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "web/ISessionAccounts.h"

namespace quorvel {

class AccountStore;
class BlockingPool;

// Session accounts from the account store, remembered for a short while so
// that a request costs a lookup in memory, not a database read. Any change
// the store makes empties the memory before the next lookup; a change made
// by another process to the file is seen once an entry is older than the
// time to live. Reads go to the blocking pool, never to the caller's thread.
// While a cluster's shared store cannot be reached, an account is answered
// as it was last read.
class CachedSessionAccounts : public ISessionAccounts {
public:
    static constexpr std::chrono::milliseconds DefaultTimeToLive{2'000};
    static constexpr std::size_t DefaultCapacity = 4'096;

    CachedSessionAccounts(const AccountStore& accounts, BlockingPool& pool,
                          std::chrono::milliseconds timeToLive = DefaultTimeToLive,
                          std::size_t capacity = DefaultCapacity);

    boost::asio::awaitable<std::optional<SessionAccount>> FindAsync(const std::string& username) const override;
    boost::asio::awaitable<void> EndAllSessionsAsync(int64_t id) const override;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::optional<SessionAccount> Account;
        Clock::time_point Read;
        uint64_t Changes = 0;  // the store's change count it was read at
    };

    // Outer none: not remembered (or too old); inner none: no such account.
    std::optional<std::optional<SessionAccount>> Lookup(const std::string& username, uint64_t changes,
                                                        Clock::time_point now) const;
    // However old; none when never read.
    std::optional<std::optional<SessionAccount>> LastKnown(const std::string& username) const;
    void Remember(const std::string& username, const std::optional<SessionAccount>& account, uint64_t changesBefore,
                  Clock::time_point readAt) const;

    const AccountStore& accounts_;
    BlockingPool& pool_;
    std::chrono::milliseconds timeToLive_;
    std::size_t capacity_;

    mutable std::mutex mutex_;
    mutable uint64_t changes_ = 0;  // the highest change count seen; only entries read at it count
    mutable std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quorvel
