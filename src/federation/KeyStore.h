#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "federation/FederationKeysDocument.h"
#include "federation/KeyStoreCodec.h"
#include "federation/KeyStoreSnapshot.h"

namespace quorvel {

// The key store could not be read, written or locked for a reason outside
// its text: a full disk, a permission, a lock that fails. Its message names
// the store's file or lock.
class KeyStoreIoError : public std::system_error {
public:
    explicit KeyStoreIoError(const std::system_error& cause) : std::system_error(cause) {}
};

// What a change works on: a private copy of the version it started from.
// Only the entries it finds or adds here are written anew.
class KeyStoreEdit {
public:
    explicit KeyStoreEdit(const KeyStoreSnapshot& start);

    const FederationKeysDocument& Document() const { return document_; }
    ApplianceMetadata& Appliance() { return document_.Appliance; }
    // Exact, case-sensitive; the first entry of a repeated id.
    ShardCredential* FindShard(std::string_view shardId);
    // At the end, where a new id goes; the caller has made sure it is new.
    ShardCredential& AddShard(std::string shardId, ShardCredential shard);
    bool RemoveShard(std::string_view shardId);

    // For the store that commits the edit.
    bool IdsChanged() const { return idsChanged_; }
    const std::vector<std::size_t>& Touched() const { return touched_; }
    FederationKeysDocument TakeDocument() { return std::move(document_); }

private:
    const KeyStoreSnapshot& start_;
    FederationKeysDocument document_;
    std::vector<std::size_t> touched_;
    bool idsChanged_ = false;
};

// Where the federation's state is kept. A reader gets one whole version; a
// change is one transaction: no other change, of this process or of another
// that shares the store, comes between its read and its commit.
class KeyStore {
public:
    using Change = std::function<bool(KeyStoreEdit&)>;

    virtual ~KeyStore() = default;

    // The current version, shared and never changed. While the store does not
    // exist every read is a fresh default document (with a new ApplianceId).
    // Throws KeyStoreFormatError or KeyStoreIoError.
    virtual KeyStoreSnapshotPtr Read() = 0;
    // Lets `change` edit the current version and, when it returns true,
    // commits the edit with Appliance.LastUpdatedUtc set to now; returns what
    // `change` returned. `change` must not call Modify.
    virtual bool Modify(const Change& change) = 0;
    // Commits a fresh default document when the store does not exist yet;
    // true when it did.
    virtual bool CreateIfMissing() = 0;
    // What a commit cut short (a killed process) left behind, removed; how
    // many items. Only while no other process changes the store.
    virtual std::size_t RemoveLeftovers() = 0;
    // A number that grows whenever the store may have changed, by any
    // process, from the first call on; never blocks. None when this store
    // cannot tell: a reader must then Read.
    virtual std::optional<uint64_t> ChangeCount() = 0;
    // The store's name in operators' lines: a file's path.
    virtual const std::string& Location() const = 0;
    // How many shard entries one change may rewrite; work on more is split.
    virtual std::size_t MostShardsPerChange() const { return std::numeric_limits<std::size_t>::max(); }
};

}  // namespace quorvel
