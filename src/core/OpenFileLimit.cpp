/*
 * Raises and reports the soft limit on open descriptors and works out portions of it. Current asks
 * the system each time, so a Share taken after RaiseToHard reflects the new limit.
 */
#include "core/OpenFileLimit.h"

#include <sys/resource.h>

#include <algorithm>

namespace quorvel {

namespace {

// A finite figure for "no limit", so that Share can still divide it.
constexpr std::size_t Unlimited = std::size_t{1} << 20;
constexpr std::size_t ShareFloor = 64;

std::size_t Count(rlim_t value) { return value == RLIM_INFINITY ? Unlimited : static_cast<std::size_t>(value); }

}  // namespace

OpenFileLimit::Change OpenFileLimit::RaiseToHard() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {Current(), Current()};
    const std::size_t before = Count(limit.rlim_cur);
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Some systems refuse an unlimited soft limit; the kernel's own ceiling then stands.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            raised.rlim_cur = Unlimited;
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
    }
    return {before, Current()};
}

std::size_t OpenFileLimit::Current() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Unlimited;
    return Count(limit.rlim_cur);
}

// With a limit of 1024, divisor 4 gives 256, while divisor 32 gives 32 and is lifted to 64. The
// divisor must not be zero.
std::size_t OpenFileLimit::Share(std::size_t divisor) { return std::max(ShareFloor, Current() / divisor); }

}  // namespace quorvel
