#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/UtcTime.h"

namespace quorvel {

// Something an outsider caused: a failed sign-in, a refused setup.
struct OutsiderEvent {
    std::string Name;  // the user name tried; empty when none was given
    std::string Address;
    // What the address counts as: one subscriber's IPv6 /64 is one client, so
    // that changing the address within it does not begin a new count.
    // Empty: the address itself.
    std::string CountedAs = {};
    std::string Kind;
    std::string Detail = {};  // of the entry when it is stored on its own
};

// An audit entry to store; the log stamps it when it does.
struct AuditDraft {
    std::string Actor;
    std::string Address;
    std::string Kind;
    std::string Detail = {};

    bool operator==(const AuditDraft&) const = default;
};

// Counts outsiders' events so that a flood from one client address fills the
// audit log with at most two entries of a kind per minute: the minute's first
// event as it is (an operator sees an attack begin at once) and one that sums
// the rest, due when the minute has ended. Bounded: beyond `capacity`
// (address, kind) pairs the oldest is given up, its sum due at once.
class AuditTally {
public:
    static constexpr std::size_t DefaultCapacity = 4096;
    // Distinct user names a sum lists; further tries are only counted.
    static constexpr std::size_t ListedNames = 5;

    explicit AuditTally(std::size_t capacity = DefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // What this event makes due, oldest first: the pair's sum of a minute
    // that has ended, then the event itself when it is its minute's first.
    std::vector<AuditDraft> Note(OutsiderEvent event, UtcTime now);
    // The sums of every minute but the one of `now`; their pairs go.
    std::vector<AuditDraft> TakeEnded(UtcTime now);
    // Every sum; from then on each event is due on its own, so that nothing
    // noted while the program stops is lost.
    std::vector<AuditDraft> Close();

    std::size_t Pairs() const;

    static int64_t MinuteOf(UtcTime time);

private:
    struct Pair {
        std::string Address;
        std::string Kind;
        int64_t Minute = 0;
        int64_t Further = 0;  // events after the minute's first
        std::vector<std::string> Names = {};
        int64_t UnlistedTries = 0;
        std::list<std::string>::iterator Age = {};
    };

    static const std::string& ClientOf(const OutsiderEvent& event);
    static void Count(Pair& pair, std::string name);
    static void SumInto(std::vector<AuditDraft>& due, const Pair& pair);
    void MakeRoom(std::vector<AuditDraft>& due);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::unordered_map<std::string, Pair> pairs_;
    std::list<std::string> ages_;  // newest first
};

}  // namespace quorvel
