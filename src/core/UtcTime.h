#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// A UTC instant at 100-ns resolution, counted from 1970-01-01T00:00:00Z.
struct UtcTime {
    static constexpr int64_t TicksPerSecond = 10'000'000;

    int64_t Ticks = 0;

    static UtcTime FromSeconds(double seconds) {
        return UtcTime{static_cast<int64_t>(seconds * TicksPerSecond)};
    }
    UtcTime AddSeconds(double seconds) const {
        return UtcTime{Ticks + static_cast<int64_t>(seconds * TicksPerSecond)};
    }
    // Seconds from `earlier` to this instant, with fractions.
    double SecondsSince(UtcTime earlier) const {
        return static_cast<double>(Ticks - earlier.Ticks) / TicksPerSecond;
    }
    auto operator<=>(const UtcTime&) const = default;
};

// The process clock. Tests replace it for the life of an override object.
class UtcClock {
public:
    static UtcTime Now();

    class Override {
    public:
        explicit Override(std::function<UtcTime()> now);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;
    };
};

// A clock a test moves by hand; install it with UtcClock::Override.
class ManualClock {
public:
    explicit ManualClock(UtcTime start) : now_(start.Ticks) {}
    UtcTime Now() const { return UtcTime{now_.load()}; }
    void Set(UtcTime t) { now_.store(t.Ticks); }
    void Advance(double seconds) { now_.fetch_add(static_cast<int64_t>(seconds * UtcTime::TicksPerSecond)); }

private:
    std::atomic<int64_t> now_;
};

// ISO 8601 extended form with "Z": 2025-03-14T09:26:53.5897932Z, trailing
// fraction zeros dropped, no fraction when it is zero.
std::string FormatIso8601Utc(UtcTime time);
// Strict inverse of FormatIso8601Utc: 1 to 7 fraction digits, "Z" required.
std::optional<UtcTime> ParseIso8601Utc(std::string_view text);

// The account database's form: 2025-03-07 18:04:09.5, no zone designator.
std::string FormatStoreTime(UtcTime time);
std::optional<UtcTime> ParseStoreTime(std::string_view text);

// Builds a time from calendar parts (UTC); used by parsers and tests.
UtcTime MakeUtcTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                    int64_t fractionTicks = 0);

}  // namespace quorvel
