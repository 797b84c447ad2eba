/*
 * Turns the federation's keys document into JSON text and back, whole or one piece at a time.
 * Writing goes through the Serialize helpers, which build ordered JSON values; Assemble instead
 * joins shard texts made earlier by ShardText, so that unchanged shards need not be serialized
 * again. Reading goes through ParseStrict, whose DocumentBuilder makes a value tree, and then
 * through the Parse helpers, which check each property's type. Text that does not fit is reported
 * as KeyStoreFormatError, except in a shard's LiveEntry, which is dropped instead.
 */
#include "federation/KeyStoreCodec.h"

#include <limits>
#include <unordered_map>

#include "core/Json.h"
#include "core/JsonFields.h"
#include "core/UtcTime.h"

namespace quorvel {

namespace {

using Json::Value;

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";
// Being noreturn, it can end a function or a catch block that would otherwise have to return a
// value.
[[noreturn]] void Fail(const std::string& message) { throw KeyStoreFormatError(message); }

const char* TypeName(const Value& value) { return value.type_name(); }

// The type of a property that was found but did not fit.
const char* FoundType(const Value& object, std::string_view name) { return TypeName(*Json::FindIgnoreCase(object, name)); }

// A text property: absent keeps the default, null is none, otherwise a string.
void ReadText(const Value& object, std::string_view name, NullableText& field) {
    if (JsonFields::ReadText(object, name, field) == JsonFields::Outcome::WrongType) {
        // WrongType means the property was found, which FoundType relies on when it dereferences
        // its lookup.
        Fail("'" + std::string(name) + "' must be a string, not " + FoundType(object, name) + ".");
    }
}

void ReadBool(const Value& object, std::string_view name, bool& field) {
    if (JsonFields::ReadBool(object, name, field) == JsonFields::Outcome::WrongType) {
        Fail("'" + std::string(name) + "' must be true or false, not " + FoundType(object, name) + ".");
    }
}

template <typename Integer>
void ReadInteger(const Value& object, std::string_view name, Integer& field) {
    const JsonFields::Outcome outcome = JsonFields::ReadInteger(object, name, field);
    if (outcome != JsonFields::Outcome::WrongType && outcome != JsonFields::Outcome::OutOfRange) return;
    // The limits come from the field's own type: for the uint32_t behind LoginsPerMinute the
    // message says 0 to 4294967295.
    const std::string range = " in " + std::to_string(std::numeric_limits<Integer>::min()) + " to " +
                              std::to_string(std::numeric_limits<Integer>::max());
    if (outcome == JsonFields::Outcome::OutOfRange) Fail("'" + std::string(name) + "' must be an integer" + range + ".");
    Fail("'" + std::string(name) + "' must be an integer" + range + ", not " + FoundType(object, name) + ".");
}

UtcTime ParseTime(const Value& value, std::string_view name) {
    // Null fails here too, as it is not a string; a caller that accepts null must test for it
    // first, as ParseShard does.
    if (!value.is_string()) Fail("'" + std::string(name) + "' must be a date-time string, not " + TypeName(value) + ".");
    auto time = ParseIso8601Utc(value.get_ref<const std::string&>());
    if (!time) Fail("'" + std::string(name) + "' is not a UTC date-time: " + value.get<std::string>());
    return *time;
}

const Value* ReadObject(const Value& object, std::string_view name) {
    const Value* value = Json::FindIgnoreCase(object, name);
    // Absent and null are treated alike, so the caller keeps its defaults for both. The pointer
    // otherwise returned points into the given object and lives no longer than it.
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_object()) Fail("'" + std::string(name) + "' must be an object, not " + TypeName(*value) + ".");
    return value;
}

ApplianceMetadata ParseAppliance(const Value& object) {
    // Properties missing from the text keep the values CreateNew gave them.
    ApplianceMetadata appliance = ApplianceMetadata::CreateNew();
    ReadText(object, "ApplianceId", appliance.ApplianceId);
    ReadText(object, "ApplianceName", appliance.ApplianceName);
    ReadText(object, "Description", appliance.Description);
    ReadText(object, "Website", appliance.Website);
    ReadText(object, "Discord", appliance.Discord);
    ReadBool(object, "PublishDirectory", appliance.PublishDirectory);
    // An absent time keeps the default, but an explicit null is an error from ParseTime.
    if (const Value* value = Json::FindIgnoreCase(object, "LastUpdatedUtc")) {
        appliance.LastUpdatedUtc = ParseTime(*value, "LastUpdatedUtc");
    }
    ReadText(object, "PublicHost", appliance.PublicHost);
    return appliance;
}

// Only a cache for the next start, rewritten by every heartbeat: one that does
// not fit is dropped rather than making the whole store unreadable.
std::optional<LiveShardEntry> ParseLiveEntry(const Value& shard) {
    const Value* found = Json::FindIgnoreCase(shard, "LiveEntry");
    if (found == nullptr || !found->is_object()) return std::nullopt;
    const Value& object = *found;
    LiveShardEntry entry;
    try {
        ReadText(object, "ShardName", entry.ShardName);
        ReadText(object, "PublicIp", entry.PublicIp);
        ReadInteger(object, "LoginPort", entry.LoginPort);
        ReadInteger(object, "GamePort", entry.GamePort);
        ReadInteger(object, "CurrentPlayers", entry.CurrentPlayers);
        ReadInteger(object, "TimeZone", entry.TimeZone);
        ReadBool(object, "IsFederated", entry.IsFederated);
    } catch (const KeyStoreFormatError&) {
        // The fields read before the failure are discarded with the local entry, so a half-filled
        // one is not returned.
        return std::nullopt;
    }
    return entry;
}

// Properties are looked up by name without regard to case, and unknown ones are ignored. Errors
// raised here name only the property; ParseShardValue adds the shard's id.
ShardCredential ParseShard(const Value& object) {
    ShardCredential shard;
    ReadText(object, "ShardName", shard.ShardName);
    ReadText(object, "Description", shard.Description);
    ReadText(object, "Website", shard.Website);
    ReadText(object, "Discord", shard.Discord);
    ReadText(object, "Era", shard.Era);
    ReadText(object, "Ruleset", shard.Ruleset);
    ReadBool(object, "PublishDirectory", shard.PublishDirectory);
    ReadText(object, "SecretKey", shard.SecretKey);
    ReadText(object, "EmulatorType", shard.EmulatorType);
    ReadText(object, "PublicIp", shard.PublicIp);
    ReadInteger(object, "LoginPort", shard.LoginPort);
    ReadInteger(object, "GamePort", shard.GamePort);
    ReadBool(object, "Enabled", shard.Enabled);
    if (const Value* value = Json::FindIgnoreCase(object, "LastHeartbeatUtc")) {
        if (value->is_null()) {
            // Null clears the time, where ParseTime would reject it.
            shard.LastHeartbeatUtc.reset();
        } else {
            shard.LastHeartbeatUtc = ParseTime(*value, "LastHeartbeatUtc");
        }
    }
    ReadInteger(object, "LastLoadPercent", shard.LastLoadPercent);
    ReadInteger(object, "CurrentPlayers", shard.CurrentPlayers);
    ReadBool(object, "StampedFramesOnly", shard.StampedFramesOnly);
    // Absent and null both leave the budget unset. A 0 is a set value, distinct from none, and
    // SerializeShard writes it back because it tests for presence, not for the number.
    if (const Value* value = Json::FindIgnoreCase(object, "LoginsPerMinute"); value && !value->is_null()) {
        uint32_t perMinute = 0;
        ReadInteger(object, "LoginsPerMinute", perMinute);
        shard.LoginsPerMinute = perMinute;
    }
    ReadText(object, "HeartbeatAddress", shard.HeartbeatAddress);
    shard.LiveEntry = ParseLiveEntry(object);
    return shard;
}

Value TextValue(const NullableText& text) { return JsonFields::Text(text); }

Value SerializeAppliance(const ApplianceMetadata& appliance) {
    // The object keeps insertion order, so the order of these assignments is the order of the
    // members in the text.
    Value object = Value::object();
    object["ApplianceId"] = TextValue(appliance.ApplianceId);
    object["ApplianceName"] = TextValue(appliance.ApplianceName);
    object["Description"] = TextValue(appliance.Description);
    object["Website"] = TextValue(appliance.Website);
    object["Discord"] = TextValue(appliance.Discord);
    object["PublishDirectory"] = appliance.PublishDirectory;
    object["LastUpdatedUtc"] = FormatIso8601Utc(appliance.LastUpdatedUtc);
    object["PublicHost"] = TextValue(appliance.PublicHost);
    return object;
}

Value SerializeLiveEntry(const LiveShardEntry& entry) {
    Value object = Value::object();
    object["ShardName"] = TextValue(entry.ShardName);
    object["PublicIp"] = TextValue(entry.PublicIp);
    object["LoginPort"] = entry.LoginPort;
    object["GamePort"] = entry.GamePort;
    object["CurrentPlayers"] = entry.CurrentPlayers;
    object["TimeZone"] = entry.TimeZone;
    object["IsFederated"] = entry.IsFederated;
    return object;
}

Value SerializeShard(const ShardCredential& shard) {
    Value object = Value::object();
    object["ShardName"] = TextValue(shard.ShardName);
    object["Description"] = TextValue(shard.Description);
    object["Website"] = TextValue(shard.Website);
    object["Discord"] = TextValue(shard.Discord);
    object["Era"] = TextValue(shard.Era);
    object["Ruleset"] = TextValue(shard.Ruleset);
    object["PublishDirectory"] = shard.PublishDirectory;
    object["SecretKey"] = TextValue(shard.SecretKey);
    object["EmulatorType"] = TextValue(shard.EmulatorType);
    object["PublicIp"] = TextValue(shard.PublicIp);
    object["LoginPort"] = shard.LoginPort;
    object["GamePort"] = shard.GamePort;
    object["Enabled"] = shard.Enabled;
    object["LastHeartbeatUtc"] = JsonFields::Time(shard.LastHeartbeatUtc);
    object["LastLoadPercent"] = shard.LastLoadPercent;
    object["CurrentPlayers"] = shard.CurrentPlayers;
    // Each only once set, so that the store of a shard that never sent a
    // stamped frame, or has no budget of its own, keeps its layout.
    if (shard.StampedFramesOnly) object["StampedFramesOnly"] = true;
    if (shard.LoginsPerMinute) object["LoginsPerMinute"] = *shard.LoginsPerMinute;
    // An empty address means no pin, just as an absent one does, so neither is written.
    if (shard.HeartbeatAddress && !shard.HeartbeatAddress->empty()) {
        object["HeartbeatAddress"] = *shard.HeartbeatAddress;
    }
    // Last, and only once there is one, like the flag above. Older builds
    // read past it and drop it; the next heartbeat writes it again.
    if (shard.LiveEntry) object["LiveEntry"] = SerializeLiveEntry(*shard.LiveEntry);
    return object;
}

// Builds the parsed value like the library's own builder, but finds a
// repeated member name through an index instead of a scan: the library's
// ordered objects search linearly on every insert, which makes reading the
// Shards object quadratic in the number of shards. A repeated name keeps its
// first place and takes the last value, as the library's builder does.
class DocumentBuilder {
public:
    using String = Value::string_t;

    // The parser calls these handlers in text order and goes on as long as they return true.
    // Scalars are inserted complete; objects and arrays are inserted empty and filled in place.
    bool null() { return Put(Value(nullptr)); }
    bool boolean(bool value) { return Put(Value(value)); }
    bool number_integer(Value::number_integer_t value) { return Put(Value(value)); }
    bool number_unsigned(Value::number_unsigned_t value) { return Put(Value(value)); }
    bool number_float(Value::number_float_t value, const String&) { return Put(Value(value)); }
    bool string(String& value) { return Put(Value(std::move(value))); }
    bool binary(Value::binary_t& value) { return Put(Value::binary(std::move(value))); }
    bool start_object(std::size_t) { return Open(Value::object()); }
    bool key(String& name) {
        // The name waits in the innermost object until its value arrives, and Insert then uses it.
        open_.back().Key = std::move(name);
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(Value::array()); }
    bool end_array() { return Close(); }
    // This throws a copy of the library's base exception type, which is the type ParseStrict
    // catches. The message is held in the base, so it is kept.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) { throw error; }

    Value TakeRoot() { return std::move(root_); }

private:
    using Members = std::vector<Value::object_t::value_type>;
    // Objects with fewer members than this are scanned; the index is built when the 16th member is
    // added.
    static constexpr size_t IndexFrom = 16;

    struct Container {
        // Points into the tree under root_, so the builder must stay where it is while parsing.
        Value* Target;
        String Key;
        std::unordered_map<std::string_view, size_t> Index;  // names of large objects
    };

    bool Open(Value value) {
        // Insert must run before the push, because it takes the last open container as the parent
        // of the new one.
        Value* target = Insert(std::move(value));
        open_.push_back({target, {}, {}});
        return true;
    }
    bool Close() {
        open_.pop_back();
        return true;
    }
    bool Put(Value value) {
        Insert(std::move(value));
        return true;
    }

    // Only the innermost open container grows, so the targets of the outer
    // ones, which live inside their parents, never move.
    Value* Insert(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Container& top = open_.back();
        if (top.Target->is_array()) {
            auto& items = top.Target->get_ref<Value::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        // The library's ordered object derives from a vector of pairs. Working on that vector
        // avoids the object's own duplicate search and gives access to its capacity.
        auto& members = static_cast<Members&>(top.Target->get_ref<Value::object_t&>());
        if (std::optional<size_t> existing = Find(top, members)) {
            // Replacing only the value leaves the names where they are, so the index stays valid.
            // For example, a:1, b:2, a:3 ends as a:3, b:2.
            members[*existing].second = std::move(value);
            return &members[*existing].second;
        }
        // This must be worked out before the insert, since a full vector is about to reallocate
        // and leave the index's views pointing at freed names. With 15 members the next insert
        // starts the index; with 16 members and a capacity of 16 the next one rebuilds it for 17;
        // with a capacity of 32 only the new name is added.
        const bool reindex = members.size() + 1 == IndexFrom || (members.size() >= IndexFrom &&
                                                                  members.size() == members.capacity());
        members.emplace_back(std::move(top.Key), std::move(value));
        if (reindex) {
            // The names live in the members; they moved, or the index starts now.
            top.Index.clear();
            for (size_t i = 0; i < members.size(); ++i) top.Index.emplace(members[i].first, i);
        } else if (members.size() > IndexFrom) {
            // The view must be of the name stored in the member, because top.Key has been moved
            // from.
            top.Index.emplace(members.back().first, members.size() - 1);
        }
        return &members.back().second;
    }

    static std::optional<size_t> Find(const Container& top, const Members& members) {
        // This has to use the same threshold as Insert: below it the index is empty and would miss
        // repeated names, while from it on the index holds each member.
        if (members.size() < IndexFrom) {
            for (size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == top.Key) return i;
            }
            return std::nullopt;
        }
        auto it = top.Index.find(top.Key);
        if (it == top.Index.end()) return std::nullopt;
        return it->second;
    }

    Value root_;
    std::vector<Container> open_;
};

// Indents a value's text written at the top level to the depth of a shard entry.
std::string AtDepth(const std::string& text, const char* indent) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        out += c;
        // The first line gets no indent because the caller places it after a name. JSON escapes
        // line breaks inside strings, so the ones found here are layout only and no value changes.
        // With four spaces, a member indented by two ends up at six and the closing brace at four.
        if (c == '\n') out += indent;
    }
    return out;
}

}  // namespace

std::string KeyStoreCodec::Serialize(const FederationKeysDocument& document) {
    Value root = Value::object();
    root["Appliance"] = SerializeAppliance(document.Appliance);
    // Appended directly: the map's own insert searches linearly for a
    // duplicate, which is quadratic over a large store. A repeated id keeps
    // its first place and takes the later record.
    Value shards = Value::object();
    // The cast reaches the vector underneath the ordered object, as in DocumentBuilder.
    auto& members = static_cast<std::vector<Value::object_t::value_type>&>(shards.get_ref<Value::object_t&>());
    members.reserve(document.Shards.size());
    std::unordered_map<std::string_view, size_t> index;
    for (const auto& [id, shard] : document.Shards) {
        // For a known id emplace changes nothing and returns the earlier position. Ids A, B, A
        // give A with the third record, then B. The index views the document's ids, not the
        // members', so growth of the members cannot invalidate it.
        auto [at, added] = index.emplace(id, members.size());
        if (added) {
            members.emplace_back(id, SerializeShard(shard));
        } else {
            members[at->second].second = SerializeShard(shard);
        }
    }
    root["Shards"] = std::move(shards);
    return Json::WriteIndented(root);
}

std::string KeyStoreCodec::ShardText(const ShardCredential& shard) {
    // Four spaces is the depth of an entry inside Shards, so Assemble can insert this text as it
    // is.
    return AtDepth(Json::WriteIndented(SerializeShard(shard)), "    ");
}

std::string KeyStoreCodec::ApplianceText(const ApplianceMetadata& appliance) {
    // Left at top-level depth, unlike ShardText; Assemble makes its own indented text for the
    // appliance.
    return Json::WriteIndented(SerializeAppliance(appliance));
}

std::string KeyStoreCodec::Assemble(const FederationKeysDocument& document,
                                           const KeyStoreSnapshot::Fragments& shards) {
    // The sizes are only a reservation that spares reallocations; longer names or metadata still
    // fit, as the string grows.
    std::size_t size = 256;
    for (const auto& text : shards) size += text->size() + 64;
    std::string out;
    out.reserve(size);
    out += "{\n  \"Appliance\": ";
    out += AtDepth(Json::WriteIndented(SerializeAppliance(document.Appliance)), "  ");
    out += ",\n  \"Shards\": ";
    // An empty object is written on one line, without the line breaks that the loop's layout would
    // put between its braces.
    if (document.Shards.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        for (size_t i = 0; i < document.Shards.size(); ++i) {
            out += "    ";
            // Writing the id as a JSON value adds the quotes and escapes characters that would
            // otherwise break the text.
            out += Json::WriteIndented(Value(document.Shards[i].first));
            out += ": ";
            // Fragment i must be the text of shard i, so the caller has to supply one non-null
            // fragment per shard, in the document's order. A repeated id is written twice here,
            // and reading it back gives the first place and the last record, the same result as
            // Serialize.
            out += *shards[i];
            out += i + 1 < document.Shards.size() ? ",\n" : "\n";
        }
        out += "  }";
    }
    out += "\n}";
    return out;
}

namespace {

Value ParseStrict(std::string_view text) {
    // The mark is removed before the emptiness test, so a text that holds nothing else counts as
    // empty.
    if (text.starts_with(Utf8Bom)) text.remove_prefix(Utf8Bom.size());
    if (text.empty()) Fail("The text is empty.");
    try {
        DocumentBuilder builder;
        // Strict mode makes anything but white space after the value an error. The returned flag
        // can be ignored because the builder's parse_error throws.
        Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
        return builder.TakeRoot();
    } catch (const nlohmann::json::exception& e) {
        // Library errors are translated here, so callers have a single exception type to handle
        // for bad text.
        Fail(std::string("Invalid JSON: ") + e.what());
    }
}

ShardCredential ParseShardValue(std::string_view shardId, const Value& value) {
    if (!value.is_object()) {
        Fail("Shard '" + std::string(shardId) + "' must be an object, not " + TypeName(value) + ".");
    }
    try {
        return ParseShard(value);
    } catch (const KeyStoreFormatError& e) {
        // The id is put in front of the property's message, as in: Shard 'A': 'Enabled' must be
        // true or false, not string.
        Fail("Shard '" + std::string(shardId) + "': " + e.what());
    }
}

}  // namespace

ShardCredential KeyStoreCodec::ParseShardText(std::string_view shardId, std::string_view text) {
    // The id serves only for error messages. A text of null is an error here, whereas
    // ParseApplianceText accepts it.
    return ParseShardValue(shardId, ParseStrict(text));
}

ApplianceMetadata KeyStoreCodec::ParseApplianceText(std::string_view text) {
    const Value root = ParseStrict(text);
    if (root.is_null()) return ApplianceMetadata::CreateNew();
    if (!root.is_object()) Fail(std::string("'Appliance' must be an object, not ") + TypeName(root) + ".");
    return ParseAppliance(root);
}

std::optional<FederationKeysDocument> KeyStoreCodec::Parse(std::string_view text) {
    const Value root = ParseStrict(text);
    // A bare null gives no document, which the caller can tell apart from malformed or empty text,
    // as those throw.
    if (root.is_null()) return std::nullopt;
    if (!root.is_object()) Fail(std::string("The document must be an object, not ") + TypeName(root) + ".");

    FederationKeysDocument document;
    if (const Value* appliance = ReadObject(root, "Appliance")) document.Appliance = ParseAppliance(*appliance);
    if (const Value* shards = ReadObject(root, "Shards")) {
        for (auto it = shards->begin(); it != shards->end(); ++it) {
            // Entries keep the order of the text, and the builder has already merged repeated ids.
            // Ids are compared exactly, so two that differ only in letter case stay separate,
            // unlike property names.
            document.Shards.emplace_back(it.key(), ParseShardValue(it.key(), it.value()));
        }
    }
    return document;
}

}  // namespace quorvel
