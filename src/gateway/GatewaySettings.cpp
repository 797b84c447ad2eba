/*
 * Derives the default connection caps from the process's soft open-file limit, which is read on
 * each call.
 */
#include "gateway/GatewaySettings.h"

#include <sys/resource.h>

#include <algorithm>

namespace quorvel {

namespace {

constexpr std::size_t Floor = 64;

std::size_t OpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

// A limit of 1024 gives 256; 100 gives 25, which Floor lifts to 64.
std::size_t GatewaySettings::DefaultMaxClientSessions() { return std::max(Floor, OpenFileLimit() / 4); }

std::size_t GatewaySettings::DefaultMaxShardConnections() { return std::max(Floor, OpenFileLimit() / 2); }

}  // namespace quorvel
