/*
 * Decides, login by login, whether a shard's budget allows one more. TryTake reads the budget
 * once, asks Allows, and records the login only if it passes.
 */
#include "federation/ShardLoginPace.h"

namespace quorvel {

bool ShardLoginPace::TryTake(Clock::time_point now) {
    const ShardLoginBudget budget = Budget();
    if (budget.Kind == ShardLoginBudget::Rule::Unlimited) return true;
    const int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // Held over both check and record, so two threads cannot both take the last login.
    std::lock_guard lock(mutex_);
    if (!Allows(budget, now, second)) return false;
    Record(now, second);
    return true;
}

bool ShardLoginPace::Allows(const ShardLoginBudget& budget, Clock::time_point now, int64_t second) const {
    if (budget.Kind == ShardLoginBudget::Rule::PerMinute) return SentWithin(second) < budget.Logins;
    // Refused logins do not move lastSent_, so the pause runs out even under steady demand.
    const bool quiet = !lastSent_ || now - *lastSent_ >= ShardLoginBudget::ModernUoQuiet;
    return quiet || run_ < budget.Logins;
}

uint32_t ShardLoginPace::SentWithin(int64_t second) const {
    uint32_t sent = 0;
    for (const Second& slot : seconds_) {
        // Slots are not cleared as time passes, so older ones are skipped by Index: at second 100,
        // 40 to 100 count.
        if (slot.Index > second - static_cast<int64_t>(Seconds) && slot.Index <= second) sent += slot.Sends;
    }
    return sent;
}

// Both counts, whatever the rule, so that a changed budget finds them.
void ShardLoginPace::Record(Clock::time_point now, int64_t second) {
    // Second 125 shares slot 3 with second 64; a different Index restarts its count.
    Second& slot = seconds_[static_cast<std::size_t>(((second % Seconds) + Seconds) % Seconds)];
    if (slot.Index != second) slot = {second, 0};
    ++slot.Sends;
    const bool quiet = !lastSent_ || now - *lastSent_ >= ShardLoginBudget::ModernUoQuiet;
    run_ = quiet ? 1 : run_ + 1;
    lastSent_ = now;
}

}  // namespace quorvel
