#include "web/CachedSessionAccounts.h"

#include "accounts/AccountStore.h"
#include "core/BlockingPool.h"
#include "core/SharedStateError.h"

namespace quorvel {

namespace asio = boost::asio;

CachedSessionAccounts::CachedSessionAccounts(const AccountStore& accounts, BlockingPool& pool,
                                             std::chrono::milliseconds timeToLive, std::size_t capacity)
    : accounts_(accounts), pool_(pool), timeToLive_(timeToLive), capacity_(capacity) {}

std::optional<std::optional<SessionAccount>> CachedSessionAccounts::Lookup(const std::string& username,
                                                                           uint64_t changes,
                                                                           Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (changes != changes_) {
        // The count only grows: an older one is a caller that read it before another did.
        // Entries of an older count are kept, unused, for LastKnown.
        if (changes > changes_) changes_ = changes;
        return std::nullopt;
    }
    auto it = entries_.find(username);
    if (it == entries_.end() || it->second.Changes != changes_ || now - it->second.Read >= timeToLive_) {
        return std::nullopt;
    }
    return it->second.Account;
}

std::optional<std::optional<SessionAccount>> CachedSessionAccounts::LastKnown(const std::string& username) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(username);
    if (it == entries_.end()) return std::nullopt;
    return it->second.Account;
}

void CachedSessionAccounts::Remember(const std::string& username, const std::optional<SessionAccount>& account,
                                     uint64_t changesBefore, Clock::time_point readAt) const {
    std::lock_guard lock(mutex_);
    // A change that came while the row was read may not be in it.
    if (changesBefore != changes_ || accounts_.ChangeCount() != changesBefore) return;
    if (entries_.size() >= capacity_) entries_.clear();
    entries_[username] = Entry{account, readAt, changesBefore};
}

asio::awaitable<std::optional<SessionAccount>> CachedSessionAccounts::FindAsync(const std::string& username) const {
    const uint64_t changes = accounts_.ChangeCount();
    const auto now = Clock::now();
    if (auto remembered = Lookup(username, changes, now)) co_return *remembered;
    auto read = [this, &username]() -> std::optional<SessionAccount> {
        auto user = accounts_.GetUser(username);
        if (!user) return std::nullopt;
        return SessionAccount{user->Id, user->Role, user->Enabled, user->SecurityStamp};
    };
    std::optional<SessionAccount> account;
    bool unavailable = false;
    try {
        account = co_await pool_.RunAsync(std::move(read));
    } catch (const std::system_error& e) {
        if (!IsSharedStateUnavailable(e.code())) throw;
        unavailable = true;
    }
    if (unavailable) {
        // A cluster's store out of reach: the session holds as last seen, so the
        // site can still say that changes wait for it rather than sign everyone out.
        if (auto last = LastKnown(username)) co_return *last;
        throw std::system_error(SharedStateUnavailable(), "The account of a session cannot be read");
    }
    Remember(username, account, changes, now);
    co_return account;
}

asio::awaitable<void> CachedSessionAccounts::EndAllSessionsAsync(int64_t id) const {
    auto renew = [this, id] { accounts_.RenewSecurityStamp(id); };
    co_await pool_.RunAsync(std::move(renew));
}

}  // namespace quorvel
