#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/ReservedNameSet.h"

namespace quorvel {

// The protected official name that `shardName` contains as a substring
// (ordinal, ignoring letter case), the first in the list's order; none when
// it contains none. The registry and the command line both refuse by it; the
// registry also refuses a blank name.
std::optional<std::string> FindReservedName(const ReservedNameSet& reserved, std::string_view shardName);

}  // namespace quorvel
