#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// What an operator may give as a shard's emulator, address and ports, on the
// site and on the command line alike.
namespace ShardEndpointRule {

// The emulator families that have a bridge of their own; the site offers these.
inline constexpr std::array<std::string_view, 3> EmulatorTypes{"RunUO", "ModernUO", "SharedDotNet"};

// The family as spelled in EmulatorTypes, for any letter case; none for another name.
std::optional<std::string_view> FindEmulatorType(std::string_view text);

// The operator's message for a port outside 1 to 65535, or none.
std::optional<std::string> CheckPort(std::string_view fieldName, int32_t port);

}  // namespace ShardEndpointRule

// Address clean-up for operator input: trimmed, one leading "https://" and
// then one "http://" (any letter case) dropped, trailing "/" removed.
std::string NormalizeHostOrIp(const std::optional<std::string_view>& value);

}  // namespace quorvel
