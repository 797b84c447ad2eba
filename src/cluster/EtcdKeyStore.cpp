/*
 * Serves the federation keys from an in-memory mirror of one etcd prefix and writes changes back
 * as transactions that hold only if the compared keys are unchanged. Watch events, whole reads and
 * this appliance's commits go into the mirror; a document is built from it on demand, and its
 * snapshot is kept until a key changes. Modify edits a copy of that document, turns the difference
 * into a transaction and starts again when etcd refuses the compares. Locks are taken in the order
 * changes_, reads_, mirrorMutex_, and mirrorMutex_ is not held during a request to etcd.
 */
#include "cluster/EtcdKeyStore.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <exception>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/SharedStateError.h"
#include "core/UtcTime.h"

namespace quorvel {

namespace {

// Appliances rarely change the same keys at once; this many rounds in a row
// lost means something keeps rewriting them.
constexpr int MaxRounds = 200;

// The error code is what Read tests to decide whether it may go on from the last version.
[[noreturn]] void ThrowUnavailable(const std::exception& cause) {
    throw KeyStoreIoError(std::system_error(SharedStateUnavailable(), cause.what()));
}

// Runs one request and turns etcd's two kinds of failure into KeyStoreIoError; other exceptions
// pass through unchanged.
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

// Sleeps a random time whose upper bound grows with the round: 1 to 2 ms in round 0, 1 to 22 ms in
// round 10, and 1 to 50 ms from round 24 on. The randomness keeps appliances that collided from
// meeting again in step.
void BackOff(int round) {
    thread_local std::minstd_rand random(std::random_device{}());
    const int most = std::min(50, 2 + round * 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, most)(random)));
}

}  // namespace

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
                    {
                        std::lock_guard lock(mirrorMutex_);
                        bool changed = false;
                        for (const auto& event : batch.Events) {
                            std::optional<std::string> text;
                            if (!event.Deleted) text = event.Kv.Value;
                            changed |= mirror_.Apply(event.Kv.Key, event.Kv.ModRevision, std::move(text));
                        }
                        // Dropped under the same lock that changed the mirror, so no reader gets a
                        // snapshot older than the entries.
                        if (changed) snapshot_.reset();
                    }
                    // The revision is raised after the mirror holds the batch, so a caller who
                    // sees ChangeCount move because of it can already read these changes.
                    for (const auto& event : batch.Events) NoteRevision(event.Kv.ModRevision);
                },
            .Missed =
                [this](int64_t revision) {
                    NoteRevision(revision);
                    std::lock_guard lock(mirrorMutex_);
                    // From here the mirror does not count as current until a read that began after
                    // this point is done.
                    ++readsWanted_;
                },
            .Running =
                [this](bool runs) {
                    watching_ = runs;
                    // What changed while it did not run is unknown: the next reader reads.
                    std::lock_guard lock(mirrorMutex_);
                    // Counted when the watch starts as well as when it stops: a read made in
                    // between may lack changes from before the watch took over.
                    ++readsWanted_;
                },
        });
}

// The watch goes first, while the mirror and the mutex its handlers use still exist.
EtcdKeyStore::~EtcdKeyStore() { watch_.reset(); }

// Only ever raises the number, as commits and watch events may report out of order. A failed
// exchange loads the newer value into `seen`, so the loop ends once another thread has stored the
// same or a higher revision.
void EtcdKeyStore::NoteRevision(int64_t revision) {
    int64_t seen = seenRevision_.load();
    while (revision > seen && !seenRevision_.compare_exchange_weak(seen, revision)) {
    }
}

// The caller holds mirrorMutex_. False until the first whole read, since readsWanted_ starts at 1
// and readsDone_ at 0.
bool EtcdKeyStore::MirrorCurrentLocked() const { return watching_ && readsDone_ >= readsWanted_; }

void EtcdKeyStore::ReadIntoMirror() {
    uint64_t wanted = 0;
    {
        std::lock_guard lock(mirrorMutex_);
        // Noted before the request goes out. If the watch reports a gap meanwhile and raises
        // readsWanted_ from 2 to 3, this read is credited with 2 only, and the next reader reads
        // again.
        wanted = readsWanted_;
    }
    EtcdRange range;
    try {
        range = EtcdWork([&] { return client_.Range(keysPrefix_, true); });
    } catch (...) {
        std::lock_guard lock(mirrorMutex_);
        // A failed try counts as well, so readers waiting in Read do not each repeat it.
        ++readAttempts_;
        throw;
    }
    std::lock_guard lock(mirrorMutex_);
    ++readAttempts_;
    if (mirror_.Merge(range)) snapshot_.reset();
    readsDone_ = std::max(readsDone_, wanted);
}

// Sorts the live entries into appliance record, id order and shards, then places the shards the
// order names, and after them the rest by id. With the order b, x and the shards a, b, c the
// result is b, a, c: x has no key and is skipped. The views and pointers point into the mirror, so
// mirrorMutex_ stays held throughout.
FederationKeysDocument EtcdKeyStore::BuildDocumentLocked() {
    FederationKeysDocument document;
    std::vector<std::string> order;
    // In id order, as the mirror holds the keys.
    std::vector<std::pair<std::string_view, const EtcdKeyMirror::Entry*>> shards;
    for (const auto& [key, entry] : mirror_.Entries()) {
        if (!entry.Text) continue;
        if (key == applianceKey_) {
            if (!parsedAppliance_ || parsedAppliance_->first != entry.ModRevision) {
                parsedAppliance_.emplace(entry.ModRevision, KeyStoreCodec::ParseApplianceText(*entry.Text));
            }
            document.Appliance = parsedAppliance_->second;
        } else if (key == orderKey_) {
            // Parsed without exceptions: an order that cannot be read leaves the list empty, and
            // the shards then come in id order instead of the whole store failing.
            auto ids = nlohmann::json::parse(*entry.Text, nullptr, false);
            if (ids.is_array()) {
                for (const auto& id : ids) {
                    if (id.is_string()) order.push_back(id.get<std::string>());
                }
            }
        } else if (key.starts_with(shardsPrefix_)) {
            shards.emplace_back(std::string_view(key).substr(shardsPrefix_.size()), &entry);
        }
    }
    std::unordered_map<std::string_view, std::size_t> positions;
    positions.reserve(shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i) positions.emplace(shards[i].first, i);

    // Only a changed entry is parsed again; the others are copied as they were read.
    std::vector<bool> placed(shards.size());
    std::unordered_map<const EtcdKeyMirror::Entry*, ParsedShard> stillParsed;
    stillParsed.reserve(shards.size());
    document.Shards.reserve(shards.size());
    auto place = [&](std::size_t position) {
        // An id named twice in the order, or met again in the second pass, gives one shard.
        if (placed[position]) return;
        placed[position] = true;
        const auto [id, entry] = shards[position];
        auto parsed = parsed_.find(entry);
        if (parsed == parsed_.end() || parsed->second.ModRevision != entry->ModRevision) {
            // Parsed before the cache is touched, so a text that fails leaves the older parsed
            // entry in place.
            ShardCredential credential = KeyStoreCodec::ParseShardText(id, *entry->Text);
            parsed = parsed_.insert_or_assign(entry, ParsedShard{entry->ModRevision, std::move(credential)}).first;
        }
        document.Shards.emplace_back(std::string(id), parsed->second.Credential);
        // Moves the map node over without copying the credential. It must follow the copy into the
        // document, because `parsed` no longer belongs to parsed_ afterwards.
        stillParsed.insert(parsed_.extract(parsed));
    };
    try {
        for (const auto& id : order) {
            if (auto found = positions.find(id); found != positions.end()) place(found->second);
        }
        for (std::size_t i = 0; i < shards.size(); ++i) place(i);
    } catch (const KeyStoreFormatError&) {
        // Puts back what was moved out before the bad entry, so the next build need not parse it
        // all again.
        parsed_.merge(stillParsed);
        throw;
    }
    // What is not placed now is gone from the store.
    parsed_ = std::move(stillParsed);
    return document;
}

KeyStoreSnapshotPtr EtcdKeyStore::SnapshotLocked() {
    // Any key makes the store exist: a change must never start over from a fresh document.
    if (!mirror_.HasLiveKeys()) return std::make_shared<const KeyStoreSnapshot>(FederationKeysDocument{});
    if (snapshot_) return snapshot_;
    // A failed build leaves snapshot_ empty, so each later call tries again and fails until the
    // bad entry changes.
    try {
        snapshot_ = std::make_shared<const KeyStoreSnapshot>(BuildDocumentLocked());
    } catch (const KeyStoreFormatError& e) {
        throw KeyStoreFormatError("The federation key store in " + location_ + " cannot be read: " + e.what());
    }
    return snapshot_;
}

// Snapshot and key revisions are taken under one hold of the lock. Diff relies on that: its
// compares must describe the very version the change was made on.
EtcdKeyStore::Version EtcdKeyStore::VersionLocked() {
    Version version;
    version.Snapshot = SnapshotLocked();
    version.Exists = mirror_.HasLiveKeys();
    for (const auto& [key, entry] : mirror_.Entries()) {
        if (entry.Text) version.Keys.emplace(key, std::make_pair(entry.ModRevision, *entry.Text));
    }
    return version;
}

EtcdKeyStore::Version EtcdKeyStore::Current() {
    {
        std::lock_guard lock(mirrorMutex_);
        if (MirrorCurrentLocked()) return VersionLocked();
    }
    return Load();
}

EtcdKeyStore::Version EtcdKeyStore::Load() {
    {
        std::lock_guard one(reads_);
        ReadIntoMirror();
    }
    std::lock_guard lock(mirrorMutex_);
    return VersionLocked();
}

// Returns the held version when the mirror is current; otherwise makes one whole read or uses the
// one it waited for.
KeyStoreSnapshotPtr EtcdKeyStore::Read() {
    uint64_t attemptsBefore = 0;
    {
        std::lock_guard lock(mirrorMutex_);
        if (MirrorCurrentLocked()) return SnapshotLocked();
        attemptsBefore = readAttempts_;
    }
    std::exception_ptr unavailable;
    {
        std::lock_guard one(reads_);
        bool readSince = false;
        {
            std::lock_guard lock(mirrorMutex_);
            // If the count was 4 on arrival and is 5 once reads_ is free, another reader has tried
            // in the meantime and no second request goes out.
            readSince = readAttempts_ > attemptsBefore;
        }
        // A read that ended while this one waited serves it too: readers that
        // pile up while etcd is away wait for one request, not for each other's.
        if (!readSince) {
            try {
                ReadIntoMirror();
            } catch (const KeyStoreIoError& e) {
                // Logins and pages go on from the last version while etcd is away; changes do not.
                if (!IsSharedStateUnavailable(e.code())) throw;
                unavailable = std::current_exception();
            }
        }
    }
    std::lock_guard lock(mirrorMutex_);
    // Without a single finished read there is no last version to fall back on. `unavailable` is
    // empty when the failed try was another reader's.
    if (readsDone_ == 0) {
        if (unavailable) std::rethrow_exception(unavailable);
        throw KeyStoreIoError(std::system_error(SharedStateUnavailable(), "etcd could not be read"));
    }
    return SnapshotLocked();
}

// Puts the commit into the mirror at once, so a read after Modify sees it without waiting for the
// watch. The keys of one etcd transaction share its revision, so the watch's later event for them
// is ignored as already held.
void EtcdKeyStore::Committed(const EtcdTxn& txn, int64_t revision) {
    NoteRevision(revision);
    std::lock_guard lock(mirrorMutex_);
    bool changed = false;
    for (const auto& put : txn.Puts) changed |= mirror_.Apply(put.Key, revision, put.Value);
    for (const auto& erased : txn.Deletes) changed |= mirror_.Apply(erased.Key, revision, std::nullopt);
    if (changed) snapshot_.reset();
}

// Builds the transaction that leads from `start` to `document`. Keys that stay as they were are
// neither compared nor written, so appliances that change different shards can both commit.
EtcdTxn EtcdKeyStore::Diff(const Version& start, const FederationKeysDocument& document) const {
    EtcdTxn txn;
    auto stored = [&](const std::string& key) -> const std::pair<int64_t, std::string>* {
        auto found = start.Keys.find(key);
        return found == start.Keys.end() ? nullptr : &found->second;
    };
    auto write = [&](const std::string& key, std::string text) {
        const auto* before = stored(key);
        if (before && before->second == text) return;
        // Revision 0 matches only a key that does not exist. A shard last changed at 41 is
        // rewritten only if it is still at 41, and a new one fails if another appliance has
        // created it meanwhile.
        txn.Compares.push_back({key, before ? before->first : 0});
        txn.Puts.push_back({key, std::move(text)});
    };

    // The stamp alone changes with every commit; only a change of the rest must not be lost.
    const std::string applianceText = KeyStoreCodec::ApplianceText(document.Appliance);
    ApplianceMetadata unstamped = document.Appliance;
    // With the old stamp put back, the texts differ only if something else in the record changed,
    // and only then is the record compared.
    unstamped.LastUpdatedUtc = start.Snapshot->Document().Appliance.LastUpdatedUtc;
    const auto* applianceBefore = stored(applianceKey_);
    if (!start.Exists || !applianceBefore || applianceBefore->second != KeyStoreCodec::ApplianceText(unstamped)) {
        txn.Compares.push_back({applianceKey_, applianceBefore ? applianceBefore->first : 0});
    }
    // Written in every transaction for its stamp; without a compare, the last commit's stamp
    // stays.
    txn.Puts.push_back({applianceKey_, applianceText});

    std::vector<std::string> order;
    std::set<std::string> ids;
    for (const auto& [id, shard] : document.Shards) {
        // A repeated id has one key: its first entry, the one every reader finds.
        if (!ids.insert(id).second) continue;
        order.push_back(id);
        const std::string key = shardsPrefix_ + id;
        // An entry that reads as it did stays as stored, whatever its layout:
        // one written by another tool or build is not rewritten with every change.
        const ShardCredential* before = start.Snapshot->FindShard(id);
        if (before && *before == shard && stored(key)) continue;
        write(key, KeyStoreCodec::ShardText(shard));
    }
    for (const auto& [key, value] : start.Keys) {
        // What remains is a stored shard the document no longer has. Its deletion also carries a
        // compare, so a change made to it by another appliance is not lost.
        if (!key.starts_with(shardsPrefix_) || ids.contains(key.substr(shardsPrefix_.size()))) continue;
        txn.Compares.push_back({key, value.first});
        txn.Deletes.push_back({key});
    }
    // An order with the same text adds nothing, so changes to existing shards do not contend for
    // this key.
    write(orderKey_, nlohmann::json(order).dump());
    return txn;
}

bool EtcdKeyStore::Modify(const Change& change) {
    // One change at a time from this appliance; the transaction keeps out the others.
    std::lock_guard inProcess(changes_);
    for (int round = 0; round < MaxRounds; ++round) {
        // A change that lost was made against an old version: the next round reads afresh.
        Version start = round == 0 ? Current() : Load();
        KeyStoreEdit edit(*start.Snapshot);
        // False from the callback ends the call with nothing sent to etcd.
        if (!change(edit)) return false;
        FederationKeysDocument document = edit.TakeDocument();
        document.Appliance.LastUpdatedUtc = UtcClock::Now();
        const EtcdTxn txn = Diff(start, document);
        // Only refused compares lead to another round; an exception from the request leaves Modify
        // at once.
        const EtcdTxnResult result = EtcdWork([&] { return client_.Txn(txn); });
        if (result.Succeeded) {
            Committed(txn, result.Revision);
            return true;
        }
        BackOff(round);
    }
    throw KeyStoreIoError(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                            "The change lost to other changes of " + location_ + " " +
                                                std::to_string(MaxRounds) + " times in a row"));
}

// When several appliances start together, the compares at revision 0 let one of them create the
// store. The others lose the transaction, load again and find it there.
bool EtcdKeyStore::CreateIfMissing() {
    for (;;) {
        Version start = Load();
        if (start.Exists) return false;
        FederationKeysDocument document;
        const EtcdTxn txn = Diff(start, document);
        const EtcdTxnResult result = EtcdWork([&] { return client_.Txn(txn); });
        if (result.Succeeded) {
            Committed(txn, result.Revision);
            return true;
        }
    }
}

// The number is the highest revision seen, so it can jump by more than one. There is none while
// the watch is down, as changes could then go unseen.
std::optional<uint64_t> EtcdKeyStore::ChangeCount() {
    if (!watching_) return std::nullopt;
    return static_cast<uint64_t>(seenRevision_.load());
}

}  // namespace quorvel
