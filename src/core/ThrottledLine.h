#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvel {

// A console line that a flood of peers could repeat once each: written at
// most once per interval, and the next one written tells how many were held
// back meanwhile. Safe from any thread.
class ThrottledLine {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ThrottledLine(std::chrono::steady_clock::duration interval,
                           Clock now = [] { return std::chrono::steady_clock::now(); });

    void Write(std::string_view line);

private:
    const std::chrono::steady_clock::duration interval_;
    const Clock now_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastWritten_;
    uint64_t heldBack_ = 0;
};

}  // namespace quorvel
