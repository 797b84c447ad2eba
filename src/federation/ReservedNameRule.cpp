/*
 * Scans the reserved names in list order and returns a copy of the first one contained in the
 * shard name.
 */
#include "federation/ReservedNameRule.h"

#include "core/Text.h"

namespace quorvel {

std::optional<std::string> FindReservedName(const ReservedNameSet& reserved, std::string_view shardName) {
    for (const std::string& name : reserved) {
        if (Text::ContainsIgnoreCase(shardName, name)) return name;
    }
    return std::nullopt;
}

}  // namespace quorvel
