#pragma once

#include <optional>
#include <string>
#include <vector>

#include "web/ApiRecords.h"

namespace quorvel {

class WebServer;
struct FederationKeysDocument;
class KeyStore;

// Shard administration over HTTP: list, authorise (the answer shows the
// secret), revoke, restore, delete. Every change goes to the key store.
class ShardEndpoints {
public:
    static void MapShardEndpoints(WebServer& host, KeyStore& keys);

    // Sorted by name, code unit by code unit as UTF-16 (Alpha, Zeta, alpha),
    // equal names in key store order, absent names first.
    static std::vector<ShardDto> ListShards(const FederationKeysDocument& document);
};

}  // namespace quorvel
