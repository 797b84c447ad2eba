#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// What a new shard id must be so that the site can name it in a path
// ("/api/shards/{shardId}/revoke", the package download): no "/", "\", "?"
// or "#", no control character, and no white space at either end. The
// operator's message, or none when the id passes. Ids already in the key
// store are never checked again.
std::optional<std::string> CheckNewShardId(std::string_view shardId);

}  // namespace quorvel
