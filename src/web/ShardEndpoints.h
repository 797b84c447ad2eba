#pragma once

#include <optional>
#include <string>
#include <vector>

#include "web/ApiRecords.h"

namespace quorvel {

class RouteTable;
struct FederationKeysDocument;
struct ProxyConfig;

// Shard administration over HTTP: list, authorise (the answer shows the
// secret), revoke, restore, delete. Every change goes to the key store.
class ShardEndpoints {
public:
    static void MapShardEndpoints(RouteTable& routes, const ProxyConfig& config);

    // Sorted by name, code unit by code unit as UTF-16 (Alpha, Zeta, alpha),
    // equal names in key store order, absent names first.
    static std::vector<ShardDto> ListShards(const FederationKeysDocument& document);
};

}  // namespace quorvel
