/*
 * Pairs one fixed document with a hash index from id to position, so PositionOf needs no walk over
 * the entries and FindShard can turn that position into a pointer into the snapshot's own
 * document, valid as long as the snapshot lives.
 */
#include "federation/KeyStoreSnapshot.h"

namespace quorvel {

std::shared_ptr<const KeyStoreSnapshot::Index> KeyStoreSnapshot::BuildIndex(const FederationKeysDocument& document) {
    auto index = std::make_shared<Index>();
    index->reserve(document.Shards.size());
    // emplace leaves an existing key alone: ids A, B, A give A at 0 and B at 1.
    for (std::size_t i = 0; i < document.Shards.size(); ++i) index->emplace(document.Shards[i].first, i);
    return index;
}

// document_ is declared before index_, so the index is built from the member after the move.
KeyStoreSnapshot::KeyStoreSnapshot(FederationKeysDocument document)
    : document_(std::move(document)), index_(BuildIndex(document_)) {}

KeyStoreSnapshot::KeyStoreSnapshot(FederationKeysDocument document, std::shared_ptr<const Index> index,
                                   std::shared_ptr<const Fragments> fragments)
    : document_(std::move(document)), index_(std::move(index)), fragments_(std::move(fragments)) {}

std::optional<std::size_t> KeyStoreSnapshot::PositionOf(std::string_view shardId) const {
    auto it = index_->find(std::string(shardId));
    if (it == index_->end()) return std::nullopt;
    return it->second;
}

const ShardCredential* KeyStoreSnapshot::FindShard(std::string_view shardId) const {
    auto position = PositionOf(shardId);
    return position ? &document_.Shards[*position].second : nullptr;
}

}  // namespace quorvel
