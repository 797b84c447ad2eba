/*
 * Decides whether a login may go on to the shards and keeps the counts that this rests on. Begin
 * checks the failures of client and name, then the name's pace, then the client's rate, and
 * charges a login only when all of them allow it. The returned Attempt carries that claim until
 * Finish takes it out of flight and records the outcome. The tables are read and changed under
 * mutex_; shared counts are read before it is taken and written after it is released.
 */
#include "gateway/LoginBudgets.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/Random.h"

namespace quorvel {

namespace {

// Drawn anew for each LoginBudgets, so the name keys of two instances do not match.
std::array<uint8_t, 32> RandomKey() {
    const std::string bytes = Random::Bytes(32);
    std::array<uint8_t, 32> key{};
    std::memcpy(key.data(), bytes.data(), key.size());
    return key;
}

// Most shards take account names in any case, so "Alice" and "alice" are one budget.
std::string LoweredName(std::string_view accountName) {
    // Without a NUL, find gives npos and the cap applies; names alike in their first 64 bytes
    // share a budget.
    constexpr std::size_t MostLength = 64;
    std::string lower(accountName.substr(0, std::min(accountName.find('\0'), MostLength)));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return lower;
}

int64_t NanosecondsOf(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

}  // namespace

LoginBudgets::Attempt::Attempt(Attempt&& other) noexcept
    : budgets_(other.budgets_),
      client_(other.client_),
      name_(other.name_),
      refused_(other.refused_),
      worthALine_(other.worthALine_),
      sharedKeys_(std::move(other.sharedKeys_)),
      pairCountSeen_(other.pairCountSeen_) {
    // Only the new object may finish the claim; otherwise the moved-from one's destructor would
    // take it out of flight a second time.
    other.budgets_ = nullptr;
}

void LoginBudgets::Attempt::Finish(Outcome outcome) {
    if (!budgets_) return;
    // Cleared before the call, so a second Finish, or the destructor after an explicit one,
    // changes nothing.
    std::exchange(budgets_, nullptr)->Finish(*this, outcome);
}

LoginBudgets::LoginBudgets(Limits limits, Clock clock, SharedFailureCounts* shared)
    : limits_(limits),
      clock_(std::move(clock)),
      shared_(shared),
      nameKey_(RandomKey()),
      clients_(limits.Capacity),
      pairs_(limits.Capacity),
      names_(limits.Capacity),
      notices_(limits.Capacity) {}

uint64_t LoginBudgets::NameKey(std::string_view accountName) const {
    const std::string lower = LoweredName(accountName);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (!HMAC(EVP_sha256(), nameKey_.data(), static_cast<int>(nameKey_.size()),
              reinterpret_cast<const unsigned char*>(lower.data()), lower.size(), digest.data(), &digestLength)) {
        throw std::runtime_error("HMAC-SHA256 of an account name failed");
    }
    uint64_t key = 0;
    for (std::size_t i = 0; i < sizeof key; ++i) key = (key << 8) | digest[i];
    return key;
}

LoginBudgets::Nanoseconds LoginBudgets::Now() const { return NanosecondsOf(clock_().time_since_epoch()); }

// Only Failures is reset: InFlight still stands for running logins, and Record sets WindowStart
// anew with the next failure. A window of 900 s begun at 100 s is over at 1000 s.
void LoginBudgets::ForgetPassedWindow(FailureEntry& entry, Nanoseconds now) const {
    if (entry.Failures > 0 && now - entry.WindowStart >= NanosecondsOf(limits_.FailureWindow)) entry.Failures = 0;
}

LoginBudgets::Attempt LoginBudgets::Begin(const boost::asio::ip::address& client, std::string_view accountName) {
    return Begin(client, accountName, {}, std::nullopt);
}

boost::asio::awaitable<LoginBudgets::Attempt> LoginBudgets::BeginAsync(boost::asio::ip::address client,
                                                                       std::string accountName) {
    // Only the failure budgets use shared counts, so with both off there is nothing to read.
    if (!shared_ || !(PairsEnabled() || NamesEnabled())) co_return Begin(client, accountName);
    // The shared keys are made from the name itself, since a hash under the random nameKey_ would
    // not match another appliance's.
    const std::string name = LoweredName(accountName);
    std::array<std::string, 2> keys{shared_->KeyOf("login-pair", ClientKey::Of(client).ToString() + " " + name),
                                    shared_->KeyOf("login-name", name)};
    // Named before it is awaited: g++ 12 destroys temporaries that own memory twice in a co_await expression.
    auto reading = shared_->ReadAsync(keys);
    const std::optional<SharedFailureCounts::Counts> seen = co_await std::move(reading);
    co_return Begin(client, accountName, std::move(keys), seen);
}

LoginBudgets::Attempt LoginBudgets::Begin(const boost::asio::ip::address& client, std::string_view accountName,
                                          std::array<std::string, 2> sharedKeys,
                                          const std::optional<SharedFailureCounts::Counts>& seen) {
    const bool byName = PairsEnabled() || NamesEnabled();
    // Without budgets_ the attempt claims nothing, so one that is refused or under no budget
    // finishes without effect.
    Attempt attempt(nullptr, ClientKey::Of(client), byName ? NameKey(accountName) : 0);
    if (!byName && !RateEnabled()) return attempt;
    std::lock_guard lock(mutex_);
    const Nanoseconds now = Now();
    attempt.refused_ = Decide(attempt.client_, attempt.name_, now, seen);
    if (attempt.refused_ == Refusal::None) {
        attempt.budgets_ = this;
        attempt.sharedKeys_ = std::move(sharedKeys);
        const FailureEntry* pair = pairs_.Find(PairKey{attempt.client_, attempt.name_});
        // Kept for Share: a later success clears the shared count only if failures were seen here.
        attempt.pairCountSeen_ = seen ? (*seen)[0].Failures > 0 : pair && pair->Failures > 0;
    } else {
        attempt.worthALine_ =
            notices_.ShouldWrite(attempt.client_, static_cast<uint8_t>(attempt.refused_),
                                 std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now)));
    }
    return attempt;
}

LoginBudgets::Refusal LoginBudgets::Decide(const ClientKey& client, uint64_t name, Nanoseconds now,
                                           const std::optional<SharedFailureCounts::Counts>& seen) {
    // Every budget is checked before any is charged: a refused login costs none of them.
    const PairKey pairKey{client, name};
    // With a limit of 5, three failures and two logins in flight refuse the next one.
    if (PairsEnabled()) {
        FailureEntry* pair = pairs_.Find(pairKey);
        if (pair) ForgetPassedWindow(*pair, now);
        // The cluster's count, once read, holds this appliance's failures too.
        const uint32_t failures = seen ? (*seen)[0].Failures : pair ? pair->Failures : 0;
        // Logins in flight count as failures to be, so that parallel guesses cannot overrun the budget.
        if (failures + (pair ? pair->InFlight : 0) >= limits_.MaxFailures) return Refusal::Failures;
    }
    if (NamesEnabled()) {
        FailureEntry* named = names_.Find(name);
        if (named) ForgetPassedWindow(*named, now);
        const uint32_t failures = seen ? (*seen)[1].Failures : named ? named->Failures : 0;
        // With the defaults, a name at 20 failures is refused until 30 s after its last allowed
        // login. LastAsked starts at INT64_MIN, so it is compared with now less the pace;
        // subtracting it from now could overflow.
        if (named && failures + named->InFlight >= limits_.MaxFailuresPerName &&
            named->LastAsked > now - NanosecondsOf(limits_.Pace)) {
            return Refusal::NamePace;
        }
    }
    // Comes last because this step also charges: nothing after it can refuse. At 10 logins a
    // minute the interval is 6 s and the burst 54 s. From an idle start, ten logins at once move
    // Due 60 s ahead: the tenth finds it at 54 s and passes, the eleventh at 60 s and is refused
    // until 6 s have gone by.
    if (RateEnabled()) {
        const Nanoseconds interval = NanosecondsOf(std::chrono::minutes(1)) / static_cast<int64_t>(limits_.LoginsPerMinute);
        const Nanoseconds burst = interval * static_cast<int64_t>(limits_.LoginsPerMinute - 1);
        ClientEntry& entry = clients_.Touch(client);
        const Nanoseconds due = std::max(entry.Due, now);
        if (due - now > burst) return Refusal::Rate;
        entry.Due = due + interval;
    }
    if (PairsEnabled()) ++pairs_.Touch(pairKey).InFlight;
    if (NamesEnabled()) {
        FailureEntry& named = names_.Touch(name);
        ++named.InFlight;
        named.LastAsked = now;
    }
    return Refusal::None;
}

void LoginBudgets::Record(FailureEntry& entry, Outcome outcome, Nanoseconds now) {
    // The entry may have been dropped from a full table and made again while the login ran, so
    // InFlight can already be 0 and must not wrap.
    if (entry.InFlight > 0) --entry.InFlight;
    if (outcome != Outcome::Failed) return;
    if (entry.Failures == 0) entry.WindowStart = now;
    if (entry.Failures < UINT32_MAX) ++entry.Failures;
}

void LoginBudgets::Finish(const Attempt& attempt, Outcome outcome) {
    {
        std::lock_guard lock(mutex_);
        const Nanoseconds now = Now();
        const PairKey pairKey{attempt.client_, attempt.name_};
        if (FailureEntry* pair = pairs_.Find(pairKey)) {
            // Done before recording: after four failures of a passed window, a new one counts as
            // the first of its own window, not as the fifth.
            ForgetPassedWindow(*pair, now);
            Record(*pair, outcome, now);
            // A pair with no failures and nothing in flight says no more than a missing entry.
            if (outcome == Outcome::Succeeded || (pair->Failures == 0 && pair->InFlight == 0)) pairs_.Erase(pairKey);
        }
        // A success clears its own pair only: a stranger's success says nothing of the name's other guesses.
        if (FailureEntry* named = names_.Find(attempt.name_)) {
            ForgetPassedWindow(*named, now);
            Record(*named, outcome, now);
            // With shared counts the name may be paced for others' failures: its last login is kept for the pace.
            const bool paced = shared_ && named->LastAsked > now - NanosecondsOf(limits_.Pace);
            if (named->Failures == 0 && named->InFlight == 0 && !paced) names_.Erase(attempt.name_);
        }
    }
    Share(attempt, outcome);
}

void LoginBudgets::Share(const Attempt& attempt, Outcome outcome) {
    // The keys are empty when the attempt came from the Begin without shared counts, even if
    // shared_ is set.
    if (!shared_ || attempt.sharedKeys_[0].empty()) return;
    if (outcome == Outcome::Failed) {
        if (PairsEnabled()) shared_->Add(attempt.sharedKeys_[0], limits_.FailureWindow);
        if (NamesEnabled()) shared_->Add(attempt.sharedKeys_[1], limits_.FailureWindow);
    } else if (outcome == Outcome::Succeeded && attempt.pairCountSeen_) {
        // Where no count was seen a success writes nothing.
        shared_->Clear(attempt.sharedKeys_[0]);
    }
}

std::size_t LoginBudgets::TrackedClients() const {
    std::lock_guard lock(mutex_);
    return clients_.Size();
}

// Includes pairs whose window has passed but which no login has touched since.
std::size_t LoginBudgets::TrackedPairs() const {
    std::lock_guard lock(mutex_);
    return pairs_.Size();
}

std::size_t LoginBudgets::TrackedNames() const {
    std::lock_guard lock(mutex_);
    return names_.Size();
}

}  // namespace quorvel
