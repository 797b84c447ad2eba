#include "federation/FederationKeyManager.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <stdexcept>

#include "core/AtomicFile.h"
#include "core/Json.h"
#include "core/Random.h"
#include "core/Text.h"
#include "core/UtcTime.h"
#include "federation/KeyStoreLock.h"

namespace quorvel {

namespace {

using Json::Value;

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";
constexpr const char* DefaultEmulatorType = "SharedDotNet";

[[noreturn]] void Fail(const std::string& message) { throw KeyStoreFormatError(message); }

const char* TypeName(const Value& value) { return value.type_name(); }

// A text property: absent keeps the default, null is none, otherwise a string.
void ReadText(const Value& object, std::string_view name, NullableText& field) {
    const Value* value = Json::FindIgnoreCase(object, name);
    if (value == nullptr) return;
    if (value->is_null()) {
        field.reset();
        return;
    }
    if (!value->is_string()) Fail("'" + std::string(name) + "' must be a string, not " + TypeName(*value) + ".");
    field = value->get<std::string>();
}

void ReadBool(const Value& object, std::string_view name, bool& field) {
    const Value* value = Json::FindIgnoreCase(object, name);
    if (value == nullptr) return;
    if (!value->is_boolean()) Fail("'" + std::string(name) + "' must be true or false, not " + TypeName(*value) + ".");
    field = value->get<bool>();
}

template <typename Integer>
void ReadInteger(const Value& object, std::string_view name, Integer& field) {
    const Value* value = Json::FindIgnoreCase(object, name);
    if (value == nullptr) return;
    constexpr int64_t min = std::numeric_limits<Integer>::min();
    constexpr int64_t max = std::numeric_limits<Integer>::max();
    const std::string range = " in " + std::to_string(min) + " to " + std::to_string(max);
    if (value->is_number_unsigned()) {
        uint64_t v = value->get<uint64_t>();
        if (v > static_cast<uint64_t>(max)) Fail("'" + std::string(name) + "' must be an integer" + range + ".");
        field = static_cast<Integer>(v);
        return;
    }
    if (value->is_number_integer()) {
        int64_t v = value->get<int64_t>();
        if (v < min || v > max) Fail("'" + std::string(name) + "' must be an integer" + range + ".");
        field = static_cast<Integer>(v);
        return;
    }
    Fail("'" + std::string(name) + "' must be an integer" + range + ", not " + TypeName(*value) + ".");
}

UtcTime ParseTime(const Value& value, std::string_view name) {
    if (!value.is_string()) Fail("'" + std::string(name) + "' must be a date-time string, not " + TypeName(value) + ".");
    auto time = ParseIso8601Utc(value.get_ref<const std::string&>());
    if (!time) Fail("'" + std::string(name) + "' is not a UTC date-time: " + value.get<std::string>());
    return *time;
}

const Value* ReadObject(const Value& object, std::string_view name) {
    const Value* value = Json::FindIgnoreCase(object, name);
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_object()) Fail("'" + std::string(name) + "' must be an object, not " + TypeName(*value) + ".");
    return value;
}

ApplianceMetadata ParseAppliance(const Value& object) {
    ApplianceMetadata appliance = ApplianceMetadata::CreateNew();
    ReadText(object, "ApplianceId", appliance.ApplianceId);
    ReadText(object, "ApplianceName", appliance.ApplianceName);
    ReadText(object, "Description", appliance.Description);
    ReadText(object, "Website", appliance.Website);
    ReadText(object, "Discord", appliance.Discord);
    ReadBool(object, "PublishDirectory", appliance.PublishDirectory);
    if (const Value* value = Json::FindIgnoreCase(object, "LastUpdatedUtc")) {
        appliance.LastUpdatedUtc = ParseTime(*value, "LastUpdatedUtc");
    }
    ReadText(object, "PublicHost", appliance.PublicHost);
    return appliance;
}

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
            shard.LastHeartbeatUtc.reset();
        } else {
            shard.LastHeartbeatUtc = ParseTime(*value, "LastHeartbeatUtc");
        }
    }
    ReadInteger(object, "LastLoadPercent", shard.LastLoadPercent);
    ReadInteger(object, "CurrentPlayers", shard.CurrentPlayers);
    return shard;
}

Value TextValue(const NullableText& text) { return text ? Value(*text) : Value(nullptr); }

Value SerializeAppliance(const ApplianceMetadata& appliance) {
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
    object["LastHeartbeatUtc"] = shard.LastHeartbeatUtc ? Value(FormatIso8601Utc(*shard.LastHeartbeatUtc)) : Value(nullptr);
    object["LastLoadPercent"] = shard.LastLoadPercent;
    object["CurrentPlayers"] = shard.CurrentPlayers;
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

    bool null() { return Put(Value(nullptr)); }
    bool boolean(bool value) { return Put(Value(value)); }
    bool number_integer(Value::number_integer_t value) { return Put(Value(value)); }
    bool number_unsigned(Value::number_unsigned_t value) { return Put(Value(value)); }
    bool number_float(Value::number_float_t value, const String&) { return Put(Value(value)); }
    bool string(String& value) { return Put(Value(std::move(value))); }
    bool binary(Value::binary_t& value) { return Put(Value::binary(std::move(value))); }
    bool start_object(std::size_t) { return Open(Value::object()); }
    bool key(String& name) {
        open_.back().Key = std::move(name);
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(Value::array()); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) { throw error; }

    Value TakeRoot() { return std::move(root_); }

private:
    using Members = std::vector<Value::object_t::value_type>;
    static constexpr size_t IndexFrom = 16;

    struct Container {
        Value* Target;
        String Key;
        std::unordered_map<std::string_view, size_t> Index;  // names of large objects
    };

    bool Open(Value value) {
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
        auto& members = static_cast<Members&>(top.Target->get_ref<Value::object_t&>());
        if (std::optional<size_t> existing = Find(top, members)) {
            members[*existing].second = std::move(value);
            return &members[*existing].second;
        }
        const bool reindex = members.size() + 1 == IndexFrom || (members.size() >= IndexFrom &&
                                                                  members.size() == members.capacity());
        members.emplace_back(std::move(top.Key), std::move(value));
        if (reindex) {
            // The names live in the members; they moved, or the index starts now.
            top.Index.clear();
            for (size_t i = 0; i < members.size(); ++i) top.Index.emplace(members[i].first, i);
        } else if (members.size() > IndexFrom) {
            top.Index.emplace(members.back().first, members.size() - 1);
        }
        return &members.back().second;
    }

    static std::optional<size_t> Find(const Container& top, const Members& members) {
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

std::shared_ptr<const KeyStoreSnapshot::Index> BuildIndex(const FederationKeysDocument& document) {
    auto index = std::make_shared<KeyStoreSnapshot::Index>();
    index->reserve(document.Shards.size());
    for (size_t i = 0; i < document.Shards.size(); ++i) index->emplace(document.Shards[i].first, i);
    return index;
}

// The versions of each store this process last read or wrote: the newest,
// and the one before it, which readers still find on disk until the newest
// one's rename.
class SnapshotCache {
public:
    static SnapshotCache& Instance() {
        static SnapshotCache cache;
        return cache;
    }

    struct Version {
        AtomicFile::FileIdentity Identity;
        KeyStoreSnapshotPtr Snapshot;
    };

    std::vector<Version> Find(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end()) return {};
        return it->second;
    }
    void Remember(const std::string& path, const AtomicFile::FileIdentity& identity, KeyStoreSnapshotPtr snapshot) {
        std::lock_guard lock(mutex_);
        std::vector<Version>& versions = entries_[path];
        versions.insert(versions.begin(), Version{identity, std::move(snapshot)});
        if (versions.size() > 2) versions.pop_back();
    }
    // Held while parsing, so that readers racing a changed file parse it once.
    std::mutex& ParseMutex() { return parseMutex_; }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Version>> entries_;
    std::mutex parseMutex_;
};

enum class IdsChange { None, Some };

// Serialises, writes and remembers `document` as the store's current version.
// With the ids unchanged, only the entries at `touched` are serialised anew.
void Commit(const std::string& path, FederationKeysDocument&& document, IdsChange ids,
            const KeyStoreSnapshot* previous, const std::vector<size_t>& touched) {
    const bool sameIds = ids == IdsChange::None && previous != nullptr;
    auto index = sameIds ? previous->SharedIndex() : BuildIndex(document);
    std::shared_ptr<const KeyStoreSnapshot::Fragments> fragments;
    std::string text;
    if (index->size() == document.Shards.size()) {
        auto built = std::make_shared<KeyStoreSnapshot::Fragments>();
        if (sameIds && previous->SharedFragments()) {
            *built = *previous->SharedFragments();
            for (size_t position : touched) {
                (*built)[position] =
                    std::make_shared<const std::string>(FederationKeyManager::ShardText(document.Shards[position].second));
            }
        } else {
            built->reserve(document.Shards.size());
            for (const auto& [id, shard] : document.Shards) {
                built->push_back(std::make_shared<const std::string>(FederationKeyManager::ShardText(shard)));
            }
        }
        text = FederationKeyManager::Assemble(document, *built);
        fragments = std::move(built);
    } else {
        text = FederationKeyManager::Serialize(document);  // repeated ids: the first place takes the last record
    }
    auto snapshot =
        std::make_shared<const KeyStoreSnapshot>(std::move(document), std::move(index), std::move(fragments));
    // Known before the rename, so that no reader parses the file we just wrote.
    AtomicFile::Write(path, text, 0600, [&](const AtomicFile::FileIdentity& identity) {
        SnapshotCache::Instance().Remember(path, identity, snapshot);
    });
}

// Loads, lets `change` edit a private copy (finding entries through the
// snapshot's index), and saves when it returns true, all under the store's lock.
template <typename Change>
bool Modify(const std::string& path, IdsChange ids, Change change) {
    KeyStoreLock lock(path);
    KeyStoreSnapshotPtr snapshot = FederationKeyManager::LoadSnapshot(path);
    FederationKeysDocument document = snapshot->Document();
    std::vector<size_t> touched;
    auto find = [&](std::string_view shardId) -> ShardCredential* {
        auto position = snapshot->PositionOf(shardId);
        if (!position) return nullptr;
        touched.push_back(*position);
        return &document.Shards[*position].second;
    };
    if (!change(document, find)) return false;
    document.Appliance.LastUpdatedUtc = UtcClock::Now();
    Commit(path, std::move(document), ids, snapshot.get(), touched);
    return true;
}

// Indents a value's text written at the top level to the depth of a shard entry.
std::string AtDepth(const std::string& text, const char* indent) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

}  // namespace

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

ApplianceMetadata ApplianceMetadata::CreateNew() {
    ApplianceMetadata appliance;
    appliance.ApplianceId = Random::UuidV4();
    appliance.LastUpdatedUtc = UtcClock::Now();
    return appliance;
}

ShardCredential* FederationKeysDocument::FindShard(std::string_view shardId) {
    for (auto& [id, shard] : Shards) {
        if (id == shardId) return &shard;
    }
    return nullptr;
}

const ShardCredential* FederationKeysDocument::FindShard(std::string_view shardId) const {
    for (const auto& [id, shard] : Shards) {
        if (id == shardId) return &shard;
    }
    return nullptr;
}

std::string FederationKeyManager::Serialize(const FederationKeysDocument& document) {
    Value root = Value::object();
    root["Appliance"] = SerializeAppliance(document.Appliance);
    // Appended directly: the map's own insert searches linearly for a
    // duplicate, which is quadratic over a large store. A repeated id keeps
    // its first place and takes the later record.
    Value shards = Value::object();
    auto& members = static_cast<std::vector<Value::object_t::value_type>&>(shards.get_ref<Value::object_t&>());
    members.reserve(document.Shards.size());
    std::unordered_map<std::string_view, size_t> index;
    for (const auto& [id, shard] : document.Shards) {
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

std::string FederationKeyManager::ShardText(const ShardCredential& shard) {
    return AtDepth(Json::WriteIndented(SerializeShard(shard)), "    ");
}

std::string FederationKeyManager::Assemble(const FederationKeysDocument& document,
                                           const KeyStoreSnapshot::Fragments& shards) {
    std::size_t size = 256;
    for (const auto& text : shards) size += text->size() + 64;
    std::string out;
    out.reserve(size);
    out += "{\n  \"Appliance\": ";
    out += AtDepth(Json::WriteIndented(SerializeAppliance(document.Appliance)), "  ");
    out += ",\n  \"Shards\": ";
    if (document.Shards.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        for (size_t i = 0; i < document.Shards.size(); ++i) {
            out += "    ";
            out += Json::WriteIndented(Value(document.Shards[i].first));
            out += ": ";
            out += *shards[i];
            out += i + 1 < document.Shards.size() ? ",\n" : "\n";
        }
        out += "  }";
    }
    out += "\n}";
    return out;
}

std::optional<FederationKeysDocument> FederationKeyManager::Parse(std::string_view text) {
    if (text.starts_with(Utf8Bom)) text.remove_prefix(Utf8Bom.size());
    if (text.empty()) Fail("The text is empty.");
    Value root;
    try {
        DocumentBuilder builder;
        Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
        root = builder.TakeRoot();
    } catch (const nlohmann::json::exception& e) {
        Fail(std::string("Invalid JSON: ") + e.what());
    }
    if (root.is_null()) return std::nullopt;
    if (!root.is_object()) Fail(std::string("The document must be an object, not ") + TypeName(root) + ".");

    FederationKeysDocument document;
    if (const Value* appliance = ReadObject(root, "Appliance")) document.Appliance = ParseAppliance(*appliance);
    if (const Value* shards = ReadObject(root, "Shards")) {
        for (auto it = shards->begin(); it != shards->end(); ++it) {
            if (!it.value().is_object()) {
                Fail("Shard '" + it.key() + "' must be an object, not " + TypeName(it.value()) + ".");
            }
            try {
                document.Shards.emplace_back(it.key(), ParseShard(it.value()));
            } catch (const KeyStoreFormatError& e) {
                Fail("Shard '" + it.key() + "': " + e.what());
            }
        }
    }
    return document;
}

KeyStoreSnapshotPtr FederationKeyManager::LoadSnapshot(const std::string& path) {
    SnapshotCache& cache = SnapshotCache::Instance();
    std::vector<SnapshotCache::Version> known = cache.Find(path);
    auto match = [](const std::vector<SnapshotCache::Version>& versions,
                    const AtomicFile::FileIdentity& identity) -> KeyStoreSnapshotPtr {
        for (const auto& version : versions) {
            if (version.Identity == identity) return version.Snapshot;
        }
        return nullptr;
    };
    // The newest known version skips the read when it is still on disk.
    std::optional<AtomicFile::FileIdentity> newest;
    if (!known.empty()) newest = known.front().Identity;
    std::optional<AtomicFile::Snapshot> file = AtomicFile::ReadSnapshot(path, newest);
    // A missing file, or one holding null, is a new document each time.
    if (!file) return std::make_shared<const KeyStoreSnapshot>(FederationKeysDocument{});
    if (file->Unchanged) return known.front().Snapshot;
    if (auto older = match(known, file->Identity)) return older;

    std::lock_guard parsing(cache.ParseMutex());
    if (auto racing = match(cache.Find(path), file->Identity)) return racing;
    std::optional<FederationKeysDocument> document;
    try {
        document = Parse(file->Content);
    } catch (const KeyStoreFormatError& e) {
        throw KeyStoreFormatError("The federation key store '" + path + "' cannot be read: " + e.what());
    }
    if (!document) return std::make_shared<const KeyStoreSnapshot>(FederationKeysDocument{});
    auto snapshot = std::make_shared<const KeyStoreSnapshot>(std::move(*document));
    cache.Remember(path, file->Identity, snapshot);
    return snapshot;
}

FederationKeysDocument FederationKeyManager::Load(const std::string& path) { return LoadSnapshot(path)->Document(); }

void FederationKeyManager::Save(const std::string& path, FederationKeysDocument& document) {
    KeyStoreLock lock(path);
    document.Appliance.LastUpdatedUtc = UtcClock::Now();
    FederationKeysDocument copy = document;
    Commit(path, std::move(copy), IdsChange::Some, nullptr, {});
}

bool FederationKeyManager::Update(const std::string& path,
                                  const std::function<bool(FederationKeysDocument&)>& change) {
    return Modify(path, IdsChange::Some, [&](FederationKeysDocument& document, auto&) { return change(document); });
}

void FederationKeyManager::RecordHeartbeats(const std::string& path, const std::vector<HeartbeatRecord>& heartbeats) {
    Modify(path, IdsChange::None, [&](FederationKeysDocument&, auto& find) {
        bool any = false;
        for (const HeartbeatRecord& heartbeat : heartbeats) {
            ShardCredential* shard = find(heartbeat.ShardId);
            if (shard == nullptr) continue;
            shard->LastHeartbeatUtc = heartbeat.Heartbeat;
            shard->LastLoadPercent = heartbeat.LoadPercent;
            shard->CurrentPlayers = heartbeat.CurrentPlayers;
            any = true;
        }
        return any;
    });
}

void FederationKeyManager::RecordHeartbeat(const std::string& path, const std::string& shardId, UtcTime heartbeat,
                                           uint8_t loadPercent, uint16_t currentPlayers) {
    RecordHeartbeats(path, {HeartbeatRecord{shardId, heartbeat, loadPercent, currentPlayers}});
}

std::size_t FederationKeyManager::RemoveLeftoverTemporaries(const std::string& path) {
    KeyStoreLock lock(path);
    return AtomicFile::RemoveLeftoverTemporaries(path);
}

bool FederationKeyManager::ShardIdsCollide(std::string_view a, std::string_view b) {
    return Text::ToUpperInvariant(a) == Text::ToUpperInvariant(b);
}

std::optional<std::string> FederationKeyManager::FindCaseCollision(const FederationKeysDocument& document,
                                                                   std::string_view shardId) {
    const std::string key = Text::ToUpperInvariant(shardId);
    for (const auto& [id, shard] : document.Shards) {
        if (id != shardId && Text::ToUpperInvariant(id) == key) return id;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> FederationKeyManager::FindCaseCollisions(
    const FederationKeysDocument& document) {
    std::unordered_map<std::string, std::vector<const std::string*>> byKey;
    std::vector<const std::vector<const std::string*>*> groups;
    for (const auto& [id, shard] : document.Shards) {
        auto& group = byKey[Text::ToUpperInvariant(id)];
        if (group.size() == 1) groups.push_back(&group);
        group.push_back(&id);
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto* group : groups) {
        for (size_t i = 0; i < group->size(); ++i) {
            for (size_t j = i + 1; j < group->size(); ++j) pairs.emplace_back(*(*group)[i], *(*group)[j]);
        }
    }
    return pairs;
}

std::string FederationKeyManager::CaseCollisionMessage(std::string_view shardId, std::string_view existingId) {
    return "Cannot add shard '" + std::string(shardId) + "': it differs only in letter case from the existing shard '" +
           std::string(existingId) + "', and the registry would treat both as one shard. Use '" +
           std::string(existingId) + "' to rename or re-enable it, or choose another id.";
}

namespace {

AddShardResult AddOrRotate(const std::string& path, const std::string& shardId, const std::string& shardName,
                           bool refuseCaseCollision) {
    AddShardResult result;
    Modify(path, IdsChange::Some, [&](FederationKeysDocument& document, auto& find) {
        if (ShardCredential* shard = find(shardId)) {
            shard->ShardName = shardName;
            shard->Enabled = true;
            result.Secret = shard->SecretKey.value_or(std::string());
            result.Added = true;
            return true;
        }
        if (refuseCaseCollision) {
            if (auto existing = FederationKeyManager::FindCaseCollision(document, shardId)) {
                result.Error = FederationKeyManager::CaseCollisionMessage(shardId, *existing);
                return false;
            }
        }
        ShardCredential shard;
        shard.ShardName = shardName;
        shard.SecretKey = result.Secret = Random::HexUpper(32);
        shard.Enabled = true;
        document.Shards.emplace_back(shardId, std::move(shard));
        result.Added = true;
        return true;
    });
    return result;
}

}  // namespace

AddShardResult FederationKeyManager::TryAddOrRotateShard(const std::string& path, const std::string& shardId,
                                                         const std::string& shardName) {
    return AddOrRotate(path, shardId, shardName, true);
}

std::string FederationKeyManager::AddOrRotateShard(const std::string& path, const std::string& shardId,
                                                   const std::string& shardName) {
    return AddOrRotate(path, shardId, shardName, false).Secret;
}

namespace {

bool SetEnabled(const std::string& path, const std::string& shardId, bool enabled) {
    return Modify(path, IdsChange::None, [&](FederationKeysDocument&, auto& find) {
        ShardCredential* shard = find(shardId);
        if (shard == nullptr) return false;
        shard->Enabled = enabled;
        return true;
    });
}

}  // namespace

bool FederationKeyManager::RevokeShard(const std::string& path, const std::string& shardId) {
    return SetEnabled(path, shardId, false);
}

bool FederationKeyManager::RestoreShard(const std::string& path, const std::string& shardId) {
    return SetEnabled(path, shardId, true);
}

bool FederationKeyManager::DeleteShard(const std::string& path, const std::string& shardId) {
    return Modify(path, IdsChange::Some, [&](FederationKeysDocument& document, auto&) {
        auto& shards = document.Shards;
        auto it = std::find_if(shards.begin(), shards.end(), [&](const auto& entry) { return entry.first == shardId; });
        if (it == shards.end()) return false;
        shards.erase(it);
        return true;
    });
}

std::optional<ShardCredential> FederationKeyManager::GetShard(const std::string& path, const std::string& shardId) {
    KeyStoreSnapshotPtr snapshot = LoadSnapshot(path);
    const ShardCredential* shard = snapshot->FindShard(shardId);
    if (shard == nullptr) return std::nullopt;
    return *shard;
}

bool FederationKeyManager::UpdateShardMetadata(const std::string& path, const std::string& shardId,
                                               const NullableText& description, const NullableText& website,
                                               const NullableText& discord, const NullableText& era,
                                               const NullableText& ruleset, const NullableText& emulatorType,
                                               const NullableText& publicIp, int32_t loginPort, int32_t gamePort) {
    return Modify(path, IdsChange::None, [&](FederationKeysDocument&, auto& find) {
        ShardCredential* shard = find(shardId);
        if (shard == nullptr) return false;
        shard->Description = description.value_or(std::string());
        shard->Website = website.value_or(std::string());
        shard->Discord = discord.value_or(std::string());
        shard->Era = era.value_or(std::string());
        shard->Ruleset = ruleset.value_or(std::string());
        shard->EmulatorType = emulatorType.value_or(std::string(DefaultEmulatorType));
        shard->PublicIp = publicIp.value_or(std::string());
        shard->LoginPort = loginPort;
        shard->GamePort = gamePort;
        return true;
    });
}

}  // namespace quorvel
