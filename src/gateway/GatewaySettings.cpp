#include "gateway/GatewaySettings.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "core/Console.h"

namespace quorvel {

namespace {

constexpr std::size_t Floor = 64;

std::size_t OpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

void ReadCap(const ProxyConfig::Environment& environment, const char* name, std::size_t& cap) {
    const std::optional<std::string> text = environment(name);
    if (!text) return;
    std::size_t value = 0;
    const char* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, value);
    if (error != std::errc() || at != end || value == 0) {
        Console::WriteLine(std::string("[Gateway] Ignoring ") + name + "='" + *text +
                           "': not a whole number from 1 up; using " + std::to_string(cap));
        return;
    }
    cap = value;
}

}  // namespace

std::size_t GatewaySettings::DefaultMaxClientSessions() { return std::max(Floor, OpenFileLimit() / 4); }

std::size_t GatewaySettings::DefaultMaxShardConnections() { return std::max(Floor, OpenFileLimit() / 2); }

GatewaySettings GatewaySettings::FromEnvironment(const ProxyConfig::Environment& environment) {
    GatewaySettings settings;
    ReadCap(environment, MaxClientSessionsVariable, settings.MaxClientSessions);
    ReadCap(environment, MaxShardConnectionsVariable, settings.MaxShardConnections);
    return settings;
}

}  // namespace quorvel
