#pragma once

#include <optional>
#include <string>
#include <vector>

#include "web/ApiRecords.h"
#include "web/WebDependencies.h"

namespace quorvel {

class RouteTable;
struct FederationKeysDocument;

// Shard administration over HTTP: list, authorise (the answer shows the
// secret), revoke, restore, delete. Every change goes to the key store.
class ShardEndpoints {
public:
    static void MapShardEndpoints(RouteTable& routes, const WebDependencies& dependencies);

    // Sorted by name, code unit by code unit as UTF-16 (Alpha, Zeta, alpha),
    // equal names in key store order, absent names first.
    static std::vector<ShardDto> ListShards(const FederationKeysDocument& document);
};

}  // namespace quorvel
