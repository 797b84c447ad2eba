#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "federation/FederationKeysDocument.h"
#include "federation/KeyStoreSnapshot.h"

namespace quorvel {

// The key store's text is not a valid document: not JSON, not strict JSON, or
// a value that does not fit its field.
class KeyStoreFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The key store's text form: two-space indent, LF, properties in record order,
// names read ignoring letter case.
class KeyStoreCodec {
public:
    // None for the JSON literal null; throws KeyStoreFormatError on anything
    // that is not a valid document.
    static std::optional<FederationKeysDocument> Parse(std::string_view text);
    static std::string Serialize(const FederationKeysDocument& document);
    // The same text as Serialize from the appliance record and each entry's
    // text (as ShardText gives it); for documents without repeated ids.
    static std::string Assemble(const FederationKeysDocument& document, const KeyStoreSnapshot::Fragments& shards);
    static std::string ShardText(const ShardCredential& shard);
    static std::string ApplianceText(const ApplianceMetadata& appliance);
    // One entry or the appliance record on its own, as ShardText and
    // ApplianceText write them; the same checks as Parse gives them inside a
    // document, and the same defaults for a null record.
    static ShardCredential ParseShardText(std::string_view shardId, std::string_view text);
    static ApplianceMetadata ParseApplianceText(std::string_view text);
};

}  // namespace quorvel
