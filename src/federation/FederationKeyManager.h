#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/UtcTime.h"

namespace quorvel {

// Text properties of the key store are nullable: a null in the file stays
// null (none) and is written back as null.
using NullableText = std::optional<std::string>;

// The key store's text is not a valid document: not JSON, not strict JSON, or
// a value that does not fit its field. File system errors are std::system_error.
class KeyStoreFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ApplianceMetadata {
    NullableText ApplianceId;  // a fresh random UUID in a new document
    NullableText ApplianceName = std::string("Quorvel Login Appliance");
    NullableText Description = std::string();
    NullableText Website = std::string();
    NullableText Discord = std::string();
    bool PublishDirectory = false;
    UtcTime LastUpdatedUtc;  // the creation time in a new document
    NullableText PublicHost = std::string();

    static ApplianceMetadata CreateNew();
};

struct ShardCredential {
    NullableText ShardName = std::string();
    NullableText Description = std::string();
    NullableText Website = std::string();
    NullableText Discord = std::string();
    NullableText Era = std::string();
    NullableText Ruleset = std::string();
    bool PublishDirectory = true;
    NullableText SecretKey = std::string();
    NullableText EmulatorType = std::string("SharedDotNet");
    NullableText PublicIp = std::string();
    int32_t LoginPort = 2593;
    int32_t GamePort = 2593;
    bool Enabled = true;
    std::optional<UtcTime> LastHeartbeatUtc;
    uint8_t LastLoadPercent = 0;
    uint16_t CurrentPlayers = 0;
};

struct FederationKeysDocument {
    ApplianceMetadata Appliance = ApplianceMetadata::CreateNew();
    // In first-added order; ids are exact and case-sensitive.
    std::vector<std::pair<std::string, ShardCredential>> Shards;

    ShardCredential* FindShard(std::string_view shardId);
    const ShardCredential* FindShard(std::string_view shardId) const;
};

// One version of the key store file as parsed: shared, never changed, with
// an index of its ids. Readers that only look (the registry's signature
// check) use it directly instead of a private copy.
class KeyStoreSnapshot {
public:
    using Index = std::unordered_map<std::string, std::size_t>;
    // Each entry's text in the file, kept from the last save so that the next
    // one serialises only the entries it changed.
    using Fragments = std::vector<std::shared_ptr<const std::string>>;

    explicit KeyStoreSnapshot(FederationKeysDocument document);
    KeyStoreSnapshot(FederationKeysDocument document, std::shared_ptr<const Index> index,
                     std::shared_ptr<const Fragments> fragments = nullptr);

    const FederationKeysDocument& Document() const { return document_; }
    // Exact, case-sensitive; the first entry of a repeated id.
    const ShardCredential* FindShard(std::string_view shardId) const;
    std::optional<std::size_t> PositionOf(std::string_view shardId) const;
    const std::shared_ptr<const Index>& SharedIndex() const { return index_; }
    // None for a version read from the file.
    const std::shared_ptr<const Fragments>& SharedFragments() const { return fragments_; }

private:
    FederationKeysDocument document_;
    std::shared_ptr<const Index> index_;
    std::shared_ptr<const Fragments> fragments_;
};

using KeyStoreSnapshotPtr = std::shared_ptr<const KeyStoreSnapshot>;

// One accepted heartbeat for the key store.
struct HeartbeatRecord {
    std::string ShardId;
    UtcTime Heartbeat;
    uint8_t LoadPercent = 0;
    uint16_t CurrentPlayers = 0;
};

// The outcome of adding or rotating a shard: the secret, or the refusal an
// operator must see.
struct AddShardResult {
    bool Added = false;
    std::string Secret;  // when added (or rotated)
    std::string Error;   // when refused
};

// The only code that reads or writes the key store file. Every operation
// sees the file as it is on disk: the parsed document is kept in memory and
// reused only while the file is still the one last read or written (same
// device, inode, size and modification time). Every change rewrites the file
// whole, atomically, under a KeyStoreLock from its load to its rename.
class FederationKeyManager {
public:
    static FederationKeysDocument Load(const std::string& path);
    // The current version without a copy; a missing file gives a fresh default document.
    static KeyStoreSnapshotPtr LoadSnapshot(const std::string& path);
    static void Save(const std::string& path, FederationKeysDocument& document);
    static void RecordHeartbeat(const std::string& path, const std::string& shardId, UtcTime heartbeat,
                                uint8_t loadPercent, uint16_t currentPlayers);
    // Several heartbeats in one load and one save; those of ids without an
    // entry are skipped, and nothing is written when none has one.
    static void RecordHeartbeats(const std::string& path, const std::vector<HeartbeatRecord>& heartbeats);
    // Ids stay exact here; operators' entry points (the command line, the
    // API) use TryAddOrRotateShard.
    static std::string AddOrRotateShard(const std::string& path, const std::string& shardId,
                                        const std::string& shardName);
    // Refuses a new id that equals an existing one ignoring letter case (the
    // live registry would treat both as one shard); the same exact id rotates.
    // The check and the change happen under one lock.
    static AddShardResult TryAddOrRotateShard(const std::string& path, const std::string& shardId,
                                              const std::string& shardName);
    static bool RevokeShard(const std::string& path, const std::string& shardId);
    static bool RestoreShard(const std::string& path, const std::string& shardId);
    static bool DeleteShard(const std::string& path, const std::string& shardId);
    static std::optional<ShardCredential> GetShard(const std::string& path, const std::string& shardId);
    static bool UpdateShardMetadata(const std::string& path, const std::string& shardId,
                                    const NullableText& description, const NullableText& website,
                                    const NullableText& discord, const NullableText& era,
                                    const NullableText& ruleset, const NullableText& emulatorType,
                                    const NullableText& publicIp, int32_t loginPort, int32_t gamePort);

    // Ids the live registry treats as one shard: equal after upper-casing every code point.
    static bool ShardIdsCollide(std::string_view a, std::string_view b);
    // The existing id, other than `shardId` itself, that collides with it; none when there is none.
    static std::optional<std::string> FindCaseCollision(const FederationKeysDocument& document,
                                                        std::string_view shardId);
    // Every pair of existing ids that collide, in file order.
    static std::vector<std::pair<std::string, std::string>> FindCaseCollisions(const FederationKeysDocument& document);
    // The operator's message for a refused new id.
    static std::string CaseCollisionMessage(std::string_view shardId, std::string_view existingId);

    // Loads, lets `change` edit a private copy and saves it when `change`
    // returns true, all under the store's lock; returns what `change` returned.
    // Callers that change the document themselves (the appliance settings) use this.
    static bool Update(const std::string& path, const std::function<bool(FederationKeysDocument&)>& change);

    // Removes temporary files that a writer killed mid-save left beside the
    // store (ours only, by their name), under the store's lock. Returns how many.
    static std::size_t RemoveLeftoverTemporaries(const std::string& path);

    // The file's text form; Parse returns none for the JSON literal null and
    // throws on anything that is not a valid document.
    static std::string Serialize(const FederationKeysDocument& document);
    // The same text from the appliance record and each entry's text (as
    // ShardText gives it); for documents without repeated ids.
    static std::string Assemble(const FederationKeysDocument& document, const KeyStoreSnapshot::Fragments& shards);
    static std::string ShardText(const ShardCredential& shard);
    static std::optional<FederationKeysDocument> Parse(std::string_view text);
};

}  // namespace quorvel
