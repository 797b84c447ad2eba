/*
 * Supplies the current time, which an override can replace, and converts instants to and from two
 * text forms that differ in separator and suffix. Now looks at an atomic flag first, so without an
 * override it takes no lock; the replacement function sits in a slot guarded by a mutex.
 * Formatting splits a tick count into calendar parts, while parsing checks the parts it read
 * before MakeUtcTime joins them again. Both directions keep all seven fraction digits, so a time
 * in the years 0 to 9999 survives the round trip unchanged.
 */
#include "core/UtcTime.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace quorvel {

namespace {

using Ticks100ns = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

// Built on first use, so a clock call during static initialization in another source finds the
// mutex ready.
std::mutex& OverrideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<std::function<UtcTime()>>& OverrideSlot() {
    static std::shared_ptr<std::function<UtcTime()>> slot;
    return slot;
}

std::atomic<bool> overrideActive{false};

struct CalendarParts {
    int year;
    unsigned month, day, hour, minute, second;
    int64_t fraction;  // 100-ns units within the second
};

CalendarParts Split(UtcTime time) {
    using namespace std::chrono;
    Ticks100ns ticks{time.Ticks};
    // Rounds down, not toward zero, which matters before 1970: tick -1 falls on day -1 and comes
    // out as 1969-12-31 23:59:59.9999999.
    auto days = floor<std::chrono::days>(ticks);
    year_month_day ymd{sys_days{days}};
    auto inDay = ticks - days;
    auto secs = floor<seconds>(inDay);
    hh_mm_ss<seconds> hms{secs};
    return CalendarParts{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
                         static_cast<unsigned>(hms.minutes().count()),
                         static_cast<unsigned>(hms.seconds().count()), (inDay - secs).count()};
}

std::string FormatWith(UtcTime time, char dateTimeSeparator, const char* suffix) {
    CalendarParts p = Split(time);
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u%c%02u:%02u:%02u", p.year, p.month, p.day,
                          dateTimeSeparator, p.hour, p.minute, p.second);
    std::string text(buffer, static_cast<size_t>(n));
    if (p.fraction != 0) {
        char digits[8];
        // Padding to seven digits keeps the leading zeros: 500 ticks become "0000500" and, once
        // trimmed, "00005".
        std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(p.fraction));
        std::string fraction(digits);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += '.';
        text += fraction;
    }
    text += suffix;
    return text;
}

// Moves pos only on success; `value` may already hold a partial number when this fails.
bool ReadDigits(std::string_view text, size_t& pos, size_t count, unsigned& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos += count;
    return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

std::optional<UtcTime> ParseWith(std::string_view text, char dateTimeSeparator, bool zoneRequired) {
    size_t pos = 0;
    unsigned year, month, day, hour, minute, second;
    if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, month) ||
        !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, day) || !Expect(text, pos, dateTimeSeparator) ||
        !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, minute) ||
        !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, second)) {
        return std::nullopt;
    }
    int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        size_t digits = 0;
        // Stops after seven digits; an eighth stays unread and fails the checks below.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 7) {
            fraction = fraction * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        // Scales to ticks by the number of digits read: ".5" becomes 5000000.
        for (size_t i = digits; i < 7; ++i) fraction *= 10;
    }
    // Without zoneRequired a zone is not optional but refused, because a trailing "Z" fails the
    // end check that follows.
    if (zoneRequired && !Expect(text, pos, 'Z')) return std::nullopt;
    if (pos != text.size()) return std::nullopt;

    using namespace std::chrono;
    year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month}, std::chrono::day{day}};
    // ok() rejects dates such as February 30, and a leap second written as 60 is refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return MakeUtcTime(static_cast<int>(year), month, day, hour, minute, second, fraction);
}

}  // namespace

UtcTime UtcClock::Now() {
    if (overrideActive.load(std::memory_order_acquire)) {
        std::shared_ptr<std::function<UtcTime()>> now;
        {
            std::lock_guard lock(OverrideMutex());
            // Copies the pointer under the lock and calls it after release: the function stays
            // alive if the override ends meanwhile, and a slow one does not block others.
            now = OverrideSlot();
        }
        // Empty if the override ended between the flag test and the lock; the system clock then
        // answers.
        if (now) return (*now)();
    }
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return UtcTime{std::chrono::duration_cast<Ticks100ns>(since).count()};
}

UtcClock::Override::Override(std::function<UtcTime()> now) {
    std::lock_guard lock(OverrideMutex());
    // There is one slot, so overrides do not stack: a second replaces the first, and the end of
    // either brings back the system clock. The slot is filled before the flag is raised.
    OverrideSlot() = std::make_shared<std::function<UtcTime()>>(std::move(now));
    overrideActive.store(true, std::memory_order_release);
}

UtcClock::Override::~Override() {
    std::lock_guard lock(OverrideMutex());
    OverrideSlot().reset();
    overrideActive.store(false, std::memory_order_release);
}

// Expects a valid date and does not check it; ParseWith does so before calling. Parts before 1970
// give negative ticks.
UtcTime MakeUtcTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                    int64_t fractionTicks) {
    using namespace std::chrono;
    sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    auto ticks = duration_cast<Ticks100ns>(date.time_since_epoch()) + hours{hour} + minutes{minute} +
                 seconds{second} + Ticks100ns{fractionTicks};
    return UtcTime{duration_cast<Ticks100ns>(ticks).count()};
}

std::string FormatIso8601Utc(UtcTime time) { return FormatWith(time, 'T', "Z"); }

std::optional<UtcTime> ParseIso8601Utc(std::string_view text) { return ParseWith(text, 'T', true); }

std::string FormatStoreTime(UtcTime time) { return FormatWith(time, ' ', ""); }

std::optional<UtcTime> ParseStoreTime(std::string_view text) { return ParseWith(text, ' ', false); }

}  // namespace quorvel
