#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "federation/FederationKeysDocument.h"

namespace quorvel {

// One version of the key store: shared, never changed, with an index of its
// ids. Readers that only look (the registry's signature check) use it
// directly instead of a private copy.
class KeyStoreSnapshot {
public:
    using Index = std::unordered_map<std::string, std::size_t>;
    // Each entry's text as last written, so that the next commit serialises
    // only the entries it changed.
    using Fragments = std::vector<std::shared_ptr<const std::string>>;

    explicit KeyStoreSnapshot(FederationKeysDocument document);
    KeyStoreSnapshot(FederationKeysDocument document, std::shared_ptr<const Index> index,
                     std::shared_ptr<const Fragments> fragments = nullptr);

    const FederationKeysDocument& Document() const { return document_; }
    // Exact, case-sensitive; the first entry of a repeated id.
    const ShardCredential* FindShard(std::string_view shardId) const;
    std::optional<std::size_t> PositionOf(std::string_view shardId) const;
    const std::shared_ptr<const Index>& SharedIndex() const { return index_; }
    // None for a version that was read rather than written.
    const std::shared_ptr<const Fragments>& SharedFragments() const { return fragments_; }

    static std::shared_ptr<const Index> BuildIndex(const FederationKeysDocument& document);

private:
    FederationKeysDocument document_;
    std::shared_ptr<const Index> index_;
    std::shared_ptr<const Fragments> fragments_;
};

using KeyStoreSnapshotPtr = std::shared_ptr<const KeyStoreSnapshot>;

}  // namespace quorvel
