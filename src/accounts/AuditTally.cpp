/*
 * Thins out repeated events by client, kind and minute: the first comes back at once as a draft,
 * later ones raise a count that ends up in one summary draft. Note does the counting, TakeEnded
 * collects the minutes that have passed, and Close empties the tally for good. pairs_ holds the
 * counts and ages_ the same keys by age, so a key must enter and leave both together, under
 * mutex_. Nothing is stored here: the drafts are returned to the caller.
 */
#include "accounts/AuditTally.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "accounts/AuditTrail.h"
#include "core/Console.h"

namespace quorvel {

namespace {

constexpr int64_t TicksPerMinute = 60 * UtcTime::TicksPerSecond;
// A name is kept only as long as the console would show it.
constexpr std::size_t LongestName = 64;

struct KindWords {
    std::string_view Kind;
    std::string_view One;
    std::string_view Many;
};

constexpr std::array Words{
    KindWords{AuditKinds::SignInFailed, "failed sign-in", "failed sign-ins"},
    KindWords{AuditKinds::SignInRefused, "sign-in refused by the sign-in budget",
              "sign-ins refused by the sign-in budget"},
    KindWords{AuditKinds::SignInLocked, "sign-in lock-out", "sign-in lock-outs"},
    KindWords{AuditKinds::SetupFailed, "setup with a wrong token", "setups with a wrong token"},
    KindWords{AuditKinds::SetupRefused, "setup refused by the setup budget", "setups refused by the setup budget"},
};

std::string NamesTried(const std::vector<std::string>& names, int64_t unlisted) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + Console::QuotedName(name);
    if (unlisted > 0) {
        text += " and " + std::to_string(unlisted) + (unlisted == 1 ? " try" : " tries") + " with other names";
    }
    return text;
}

// "36 more failed sign-ins"
std::string MoreOf(std::string_view kind, int64_t count) {
    const auto words = std::find_if(Words.begin(), Words.end(), [kind](const KindWords& w) { return w.Kind == kind; });
    std::string text = std::to_string(count) + " more ";
    // A kind missing from Words still gets a readable text: 3 of kind "setup" give "3 more setup
    // entries".
    if (words == Words.end()) return text + std::string(kind) + (count == 1 ? " entry" : " entries");
    return text + std::string(count == 1 ? words->One : words->Many);
}

}  // namespace

// Rounds down below zero too, where plain division rounds towards zero: -1 ticks is minute -1, not
// 0, so minute 0 is no longer than the others.
int64_t AuditTally::MinuteOf(UtcTime time) {
    const int64_t minute = time.Ticks / TicksPerMinute;
    return time.Ticks < 0 && time.Ticks % TicksPerMinute != 0 ? minute - 1 : minute;
}

const std::string& AuditTally::ClientOf(const OutsiderEvent& event) {
    return event.CountedAs.empty() ? event.Address : event.CountedAs;
}

// Adds a later event of the pair's minute. The first call finds the list empty and so lists its
// name, even an empty one; SumInto relies on that when it takes the front name as the actor. Once
// five names are listed, each try with another name raises UnlistedTries, repeated names included.
void AuditTally::Count(Pair& pair, std::string name) {
    ++pair.Further;
    if (name.size() > LongestName) name.resize(LongestName);
    if (std::find(pair.Names.begin(), pair.Names.end(), name) != pair.Names.end()) return;
    if (pair.Names.size() >= ListedNames) {
        ++pair.UnlistedTries;
        return;
    }
    pair.Names.push_back(std::move(name));
}

void AuditTally::SumInto(std::vector<AuditDraft>& due, const Pair& pair) {
    // The minute's first event was handed back when it came, so a pair without further ones has
    // nothing left to tell.
    if (pair.Further == 0) return;
    std::string detail = MoreOf(pair.Kind, pair.Further) + " from " + pair.Address + " in the minute from " +
                         FormatStoreTime(UtcTime{pair.Minute * TicksPerMinute}) + " UTC; user names tried: " +
                         NamesTried(pair.Names, pair.UnlistedTries);
    due.push_back(AuditDraft{.Actor = pair.Names.front(), .Address = pair.Address, .Kind = pair.Kind,
                             .Detail = std::move(detail)});
}

void AuditTally::MakeRoom(std::vector<AuditDraft>& due) {
    // Leaves a slot for the pair about to be added: with a capacity of 2 and 2 pairs held, the
    // oldest goes and the new one makes 2 again.
    while (pairs_.size() >= capacity_ && !ages_.empty()) {
        auto oldest = pairs_.find(ages_.back());
        SumInto(due, oldest->second);
        pairs_.erase(oldest);
        ages_.pop_back();
    }
}

std::vector<AuditDraft> AuditTally::Note(OutsiderEvent event, UtcTime now) {
    std::vector<AuditDraft> due;
    const int64_t minute = MinuteOf(now);
    auto own = [&event] {
        return AuditDraft{.Actor = std::move(event.Name), .Address = std::move(event.Address),
                          .Kind = std::move(event.Kind), .Detail = std::move(event.Detail)};
    };
    std::lock_guard lock(mutex_);
    if (closed_) {
        due.push_back(own());
        return due;
    }
    // An address never holds a newline.
    std::string key = ClientOf(event) + "\n" + event.Kind;
    auto found = pairs_.find(key);
    if (found != pairs_.end() && found->second.Minute == minute) {
        Count(found->second, std::move(event.Name));
        return due;
    }
    // The pair is from another minute. It goes before MakeRoom runs, so that its slot is free and
    // no other client's pair is given up for it.
    if (found != pairs_.end()) {
        SumInto(due, found->second);
        ages_.erase(found->second.Age);
        pairs_.erase(found);
    }
    MakeRoom(due);
    ages_.push_front(key);
    // The pair remembers its place in ages_, so it can be taken out later without a search; list
    // iterators stay valid while other keys come and go.
    pairs_.emplace(std::move(key), Pair{.Address = ClientOf(event), .Kind = event.Kind, .Minute = minute,
                                        .Age = ages_.begin()});
    // Comes last because own() moves the texts out of the event, and the key and the pair still
    // had to copy them.
    due.push_back(own());
    return due;
}

std::vector<AuditDraft> AuditTally::TakeEnded(UtcTime now) {
    std::vector<AuditDraft> due;
    const int64_t minute = MinuteOf(now);
    std::lock_guard lock(mutex_);
    // Oldest first; a clock set back makes every earlier minute's pair end too.
    for (auto age = ages_.end(); age != ages_.begin();) {
        --age;
        auto pair = pairs_.find(*age);
        if (pair->second.Minute == minute) continue;
        SumInto(due, pair->second);
        pairs_.erase(pair);
        // erase returns the older neighbour, already visited, or the end; the decrement at the top
        // of the loop then steps to the next newer key.
        age = ages_.erase(age);
    }
    return due;
}

std::vector<AuditDraft> AuditTally::Close() {
    std::vector<AuditDraft> due;
    std::lock_guard lock(mutex_);
    // Set under the same lock that takes the sums, so a concurrent event is either part of a sum
    // or handed back by Note on its own.
    closed_ = true;
    for (auto age = ages_.rbegin(); age != ages_.rend(); ++age) SumInto(due, pairs_.at(*age));
    pairs_.clear();
    ages_.clear();
    return due;
}

std::size_t AuditTally::Pairs() const {
    std::lock_guard lock(mutex_);
    return pairs_.size();
}

}  // namespace quorvel
