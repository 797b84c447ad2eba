/*
 * Decides under the lock whether a line is due and writes it after unlocking, so a slow console
 * never delays callers that are only counted.
 */
#include "core/ThrottledLine.h"

#include <string>

#include "core/Console.h"

namespace quorvel {

ThrottledLine::ThrottledLine(std::chrono::steady_clock::duration interval, Clock now)
    : interval_(interval), now_(std::move(now)) {}

void ThrottledLine::Write(std::string_view line) {
    uint64_t held = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = now_();
        // With a 10 s interval, calls at 0, 4 and 10 s write the first and the last, which reports
        // 1 held back.
        if (lastWritten_ && now - *lastWritten_ < interval_) {
            ++heldBack_;
            return;
        }
        lastWritten_ = now;
        held = std::exchange(heldBack_, 0);
    }
    std::string text(line);
    if (held > 0) text += " (" + std::to_string(held) + " more like it not written since the last)";
    Console::WriteLine(text);
}

}  // namespace quorvel
