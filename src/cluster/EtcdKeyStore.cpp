/*
 * Keeps the federation key document in etcd as separate keys and serves it as snapshots. Load
 * reads the whole prefix at one revision and rebuilds a document; Modify lets the caller edit it,
 * Diff turns the result into a transaction guarded by mod revisions, and a lost race starts over
 * from a new Load. Read serves a cached snapshot as long as the watch runs and has seen nothing
 * newer than it. The watch and this appliance's own commits both raise seenRevision_, which is
 * what makes the cache stale.
 */
#include "cluster/EtcdKeyStore.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "core/SharedStateError.h"
#include "core/UtcTime.h"

namespace quorvel {

namespace {

// Appliances rarely change the same keys at once; this many rounds in a row
// lost means something keeps rewriting them.
constexpr int MaxRounds = 200;

[[noreturn]] void ThrowUnavailable(const std::exception& cause) {
    throw KeyStoreIoError(std::system_error(SharedStateUnavailable(), cause.what()));
}

// Translates the client's errors into the key store's. The two must stay distinct: Read falls back
// to its cached version only for the unavailable code, while a refused request reaches the caller.
template <typename Work>
auto EtcdWork(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const EtcdUnavailableError& e) {
        ThrowUnavailable(e);
    } catch (const EtcdRequestError& e) {
        throw KeyStoreIoError(std::system_error(std::make_error_code(std::errc::io_error),
                                                std::string("etcd refused the key store's request: ") + e.what()));
    }
}

void BackOff(int round) {
    thread_local std::minstd_rand random(std::random_device{}());
    // The bound grows from 2 ms in round 0 to 22 ms in round 10 and stays at 50 ms from round 24
    // on. The random wait below it keeps competing appliances from retrying in step.
    const int most = std::min(50, 2 + round * 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, most)(random)));
}

}  // namespace

// The watch is made in the body, once the other members exist, because its handlers can run on the
// client's thread before the constructor returns.
EtcdKeyStore::EtcdKeyStore(EtcdClient& client, const std::string& prefix)
    : client_(client),
      keysPrefix_(prefix + "keys/"),
      applianceKey_(keysPrefix_ + "appliance"),
      orderKey_(keysPrefix_ + "order"),
      shardsPrefix_(keysPrefix_ + "shards/"),
      location_("etcd " + prefix) {
    // Changes from the first revision after start; earlier ones are in the first read.
    watch_ = std::make_unique<EtcdPrefixWatch>(
        client_, keysPrefix_, 0,
        EtcdPrefixWatch::Handlers{
            .Changed =
                [this](const EtcdWatchBatch& batch) {
                    for (const auto& event : batch.Events) NoteRevision(event.Kv.ModRevision);
                },
            .Missed = [this](int64_t revision) { NoteRevision(revision); },
            .Running = [this](bool runs) {
                watching_ = runs;
                // What changed while it did not run is unknown: the next reader reads.
                std::lock_guard lock(cacheMutex_);
                // Only the revision is reset; cached_ stays, since Read still hands it out while
                // etcd cannot be reached.
                cachedRevision_ = -1;
            },
        });
}

// Stops the handlers, which use this object's members, before any of those are destroyed.
EtcdKeyStore::~EtcdKeyStore() { watch_.reset(); }

void EtcdKeyStore::NoteRevision(int64_t revision) {
    int64_t seen = seenRevision_.load();
    // A failed exchange reloads `seen`, so the loop ends once this revision is stored or a newer
    // one is there; the value never goes back.
    while (revision > seen && !seenRevision_.compare_exchange_weak(seen, revision)) {
    }
}

EtcdKeyStore::Version EtcdKeyStore::Load() {
    const EtcdRange range = EtcdWork([&] { return client_.Range(keysPrefix_, true); });
    Version version;
    version.Revision = range.Revision;
    // The text pointers lead into `range`, which must stay unchanged until the document has been
    // parsed.
    const std::string* applianceText = nullptr;
    std::vector<std::string> order;
    std::map<std::string, const std::string*> shardTexts;
    for (const auto& kv : range.Values) {
        version.Keys[kv.Key] = {kv.ModRevision, kv.Value};
        if (kv.Key == applianceKey_) {
            applianceText = &kv.Value;
        } else if (kv.Key == orderKey_) {
            // An unreadable order is ignored rather than thrown, because the shards can still be
            // placed without it.
            auto ids = nlohmann::json::parse(kv.Value, nullptr, false);
            if (ids.is_array()) {
                for (const auto& id : ids) {
                    if (id.is_string()) order.push_back(id.get<std::string>());
                }
            }
        } else if (kv.Key.starts_with(shardsPrefix_)) {
            shardTexts[kv.Key.substr(shardsPrefix_.size())] = &kv.Value;
        }
    }
    // Any key makes the store exist: a change must never start over from a fresh document.
    version.Exists = !range.Values.empty();
    if (!version.Exists) {
        version.Snapshot = std::make_shared<const KeyStoreSnapshot>(FederationKeysDocument{});
        return version;
    }
    // Reassembled as the file's text, so that one parser and its checks read both stores.
    std::set<std::string> placed;
    std::string text = "{\"Appliance\": " + (applianceText ? *applianceText : std::string("{}")) + ", \"Shards\": {";
    auto place = [&](const std::string& id) {
        auto found = shardTexts.find(id);
        // An id in the order without a shard key is skipped, and so is one already placed.
        if (found == shardTexts.end() || !placed.insert(id).second) return;
        if (placed.size() > 1) text += ",";
        text += nlohmann::json(id).dump() + ": " + *found->second;
    };
    for (const auto& id : order) place(id);
    // Shards the order does not name follow in key order: with order [b, a, x] and stored shards
    // a, b and c, the text lists b, a, c.
    for (const auto& [id, shard] : shardTexts) place(id);
    text += "}}";
    std::optional<FederationKeysDocument> document;
    try {
        document = KeyStoreCodec::Parse(text);
    } catch (const KeyStoreFormatError& e) {
        throw KeyStoreFormatError("The federation key store in " + location_ + " cannot be read: " + e.what());
    }
    version.Snapshot = std::make_shared<const KeyStoreSnapshot>(document ? std::move(*document) : FederationKeysDocument{});
    return version;
}

KeyStoreSnapshotPtr EtcdKeyStore::Read() {
    const int64_t seen = seenRevision_.load();
    {
        std::lock_guard lock(cacheMutex_);
        // A version loaded at revision 120 serves readers while the newest change seen is 117;
        // once 125 is noted, the next reader loads again.
        if (cached_ && watching_ && cachedRevision_ >= seen) return cached_;
    }
    try {
        Version version = Load();
        std::lock_guard lock(cacheMutex_);
        // An empty store is not cached, so the keys are found as soon as another appliance creates
        // them.
        if (!version.Exists) return version.Snapshot;
        // Two readers may finish loading in the opposite order; the older result must not replace
        // the newer one.
        if (version.Revision >= cachedRevision_) {
            cached_ = version.Snapshot;
            cachedRevision_ = version.Revision;
        }
        return version.Snapshot;
    } catch (const KeyStoreIoError& e) {
        // Logins and pages go on from the last version while etcd is away; changes do not.
        if (!IsSharedStateUnavailable(e.code())) throw;
        std::lock_guard lock(cacheMutex_);
        if (cached_) return cached_;
        throw;
    }
}

// Builds the transaction that takes etcd from the version read to `document`. It reads nothing
// itself, so `start` must be the very version the change was applied to.
EtcdTxn EtcdKeyStore::Diff(const Version& start, const FederationKeysDocument& document) const {
    EtcdTxn txn;
    auto stored = [&](const std::string& key) -> const std::pair<int64_t, std::string>* {
        auto found = start.Keys.find(key);
        return found == start.Keys.end() ? nullptr : &found->second;
    };
    auto write = [&](const std::string& key, std::string text) {
        const auto* before = stored(key);
        // Unchanged text is neither compared nor put, so changes to different shards need not
        // collide here.
        if (before && before->second == text) return;
        // A key read at mod revision 41 must still be at 41, and one not found at reading must
        // still be absent, which is revision 0.
        txn.Compares.push_back({key, before ? before->first : 0});
        txn.Puts.push_back({key, std::move(text)});
    };

    // The stamp alone changes with every commit; only a change of the rest must not be lost.
    const std::string applianceText = KeyStoreCodec::ApplianceText(document.Appliance);
    ApplianceMetadata unstamped = document.Appliance;
    unstamped.LastUpdatedUtc = start.Snapshot->Document().Appliance.LastUpdatedUtc;
    const auto* applianceBefore = stored(applianceKey_);
    if (!start.Exists || !applianceBefore || applianceBefore->second != KeyStoreCodec::ApplianceText(unstamped)) {
        txn.Compares.push_back({applianceKey_, applianceBefore ? applianceBefore->first : 0});
    }
    txn.Puts.push_back({applianceKey_, applianceText});

    std::vector<std::string> order;
    std::set<std::string> ids;
    for (const auto& [id, shard] : document.Shards) {
        // A repeated id has one key: its first entry, the one every reader finds.
        if (!ids.insert(id).second) continue;
        order.push_back(id);
        write(shardsPrefix_ + id, KeyStoreCodec::ShardText(shard));
    }
    for (const auto& [key, value] : start.Keys) {
        if (!key.starts_with(shardsPrefix_) || ids.contains(key.substr(shardsPrefix_.size()))) continue;
        // The comparison keeps a removal from discarding a credential another appliance has
        // rewritten since.
        txn.Compares.push_back({key, value.first});
        txn.Deletes.push_back({key});
    }
    // The order's text changes only when ids come, go or move, so two appliances adding different
    // shards meet here and the later one tries again.
    write(orderKey_, nlohmann::json(order).dump());
    return txn;
}

bool EtcdKeyStore::Modify(const Change& change) {
    // One change at a time from this appliance; the transaction keeps out the others.
    std::lock_guard inProcess(changes_);
    for (int round = 0; round < MaxRounds; ++round) {
        Version start = Load();
        KeyStoreEdit edit(*start.Snapshot);
        // The change may decline by returning false, and then nothing is written, not even the
        // stamp.
        if (!change(edit)) return false;
        FederationKeysDocument document = edit.TakeDocument();
        document.Appliance.LastUpdatedUtc = UtcClock::Now();
        const EtcdTxn txn = Diff(start, document);
        const EtcdTxnResult result = EtcdWork([&] { return client_.Txn(txn); });
        if (result.Succeeded) {
            // Makes the cache stale at once, so a Read after this call sees the change without
            // waiting for the watch to report it.
            NoteRevision(result.Revision);
            return true;
        }
        BackOff(round);
    }
    throw KeyStoreIoError(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                            "The change lost to other changes of " + location_ + " " +
                                                std::to_string(MaxRounds) + " times in a row"));
}

bool EtcdKeyStore::CreateIfMissing() {
    for (;;) {
        Version start = Load();
        if (start.Exists) return false;
        FederationKeysDocument document;
        // Against an empty store this puts the appliance record and the order "[]", both only if
        // absent. When another appliance was first, the transaction fails and the next Load finds
        // the store existing.
        const EtcdTxn txn = Diff(start, document);
        if (EtcdWork([&] { return client_.Txn(txn); }).Succeeded) return true;
    }
}

std::optional<uint64_t> EtcdKeyStore::ChangeCount() {
    // Without a running watch, changes could go unnoticed, so no count is given. Otherwise it is
    // an etcd revision: a different value means a change, but the difference is not the number of
    // changes.
    if (!watching_) return std::nullopt;
    return static_cast<uint64_t>(seenRevision_.load());
}

}  // namespace quorvel
