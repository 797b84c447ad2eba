/*
 * Edits a private copy of a snapshot and notes the positions of entries looked up, so that a
 * commit can tell them from untouched ones.
 */
#include "federation/KeyStore.h"

#include <algorithm>

namespace quorvel {

KeyStoreEdit::KeyStoreEdit(const KeyStoreSnapshot& start) : start_(start), document_(start.Document()) {}

ShardCredential* KeyStoreEdit::FindShard(std::string_view shardId) {
    // After an add or a removal the snapshot's positions may no longer match the copy, so the copy
    // itself is searched and touched_ stops growing.
    if (idsChanged_) return document_.FindShard(shardId);
    auto position = start_.PositionOf(shardId);
    if (!position) return nullptr;
    touched_.push_back(*position);
    return &document_.Shards[*position].second;
}

ShardCredential& KeyStoreEdit::AddShard(std::string shardId, ShardCredential shard) {
    idsChanged_ = true;
    return document_.Shards.emplace_back(std::move(shardId), std::move(shard)).second;
}

bool KeyStoreEdit::RemoveShard(std::string_view shardId) {
    auto& shards = document_.Shards;
    auto it = std::find_if(shards.begin(), shards.end(), [&](const auto& entry) { return entry.first == shardId; });
    if (it == shards.end()) return false;
    shards.erase(it);
    idsChanged_ = true;
    return true;
}

}  // namespace quorvel
