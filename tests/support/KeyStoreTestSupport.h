#pragma once

#include "core/UtcTime.h"
#include "federation/KeyStore.h"

namespace quorvel::testing {

// Makes `document` the store's whole content, as an older version or a hand
// edit may have left it (repeated ids and ids that differ only in letter
// case included), in one change. Stamps it like every change does.
inline void SaveDocument(KeyStore& store, FederationKeysDocument& document) {
    document.Appliance.LastUpdatedUtc = UtcClock::Now();
    store.Modify([&](KeyStoreEdit& edit) {
        while (!edit.Document().Shards.empty()) edit.RemoveShard(edit.Document().Shards.back().first);
        edit.Appliance() = document.Appliance;
        for (const auto& [id, shard] : document.Shards) edit.AddShard(id, shard);
        return true;
    });
}

}  // namespace quorvel::testing
