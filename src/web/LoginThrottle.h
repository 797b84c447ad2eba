#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/SharedFailureCounts.h"
#include "core/UtcTime.h"

namespace quorvel {

// A failure budget per client address for the routes that check a secret
// (login, first-run setup). After MaxFailures failed attempts within Window,
// the address is refused without any password work until the window that
// began with its first failure has passed; a success clears its count.
// Attempts in flight count against the budget, so parallel guessers cannot
// overrun it. Bounded: beyond Capacity addresses the least recently seen go.
// With a count the cluster's appliances keep together (`seen`, read before
// the attempt), that count stands for this appliance's own.
class LoginThrottle {
public:
    struct Settings {
        int MaxFailures = 10;              // 0 switches the budget off
        std::chrono::seconds Window{300};  // 0 switches it off
        std::size_t Capacity = 10'000;

        bool Enabled() const { return MaxFailures > 0 && Window.count() > 0; }
    };

    // What TryBegin answers: go on (then Finish once), or wait this many seconds.
    struct Decision {
        bool Allowed = true;
        std::chrono::seconds RetryAfter{0};
    };

    enum class Result {
        Failed,        // counted
        Succeeded,     // clears the address's count
        Inconclusive,  // no secret was checked: neither
    };

    explicit LoginThrottle(Settings settings) : settings_(settings) {}

    Decision TryBegin(const std::string& address, UtcTime now, const SharedFailureCount* seen = nullptr);
    // Ends an attempt TryBegin allowed, with what TryBegin saw. When this
    // failure used up the budget: how long the address is refused from now.
    std::optional<std::chrono::seconds> Finish(const std::string& address, Result result, UtcTime now,
                                               const SharedFailureCount* seen = nullptr);

    std::size_t TrackedAddresses() const;

private:
    struct Entry {
        int Failures = 0;
        int InFlight = 0;
        UtcTime WindowStart{};
        std::list<std::string>::iterator Recency;
    };

    Entry& Touch(const std::string& address, UtcTime now);
    void ResetIfWindowPassed(Entry& entry, UtcTime now) const;
    // What is left of the window that the count's first failure began, at least a second.
    std::chrono::seconds WindowLeft(const Entry& entry, UtcTime now, const SharedFailureCount* seen) const;

    Settings settings_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> recency_;  // most recent first
};

}  // namespace quorvel
