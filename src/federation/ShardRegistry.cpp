/*
 * Decides which shard heartbeats are believed and keeps the in-memory set of shards that logins
 * can be sent to. A frame goes through CheckFrame, which tests its name, credential, signature and
 * address against one key store snapshot, and then through Admit, which enters or refreshes its
 * record in live_. EntryAfterAdmit works out that record for storing, and RestoreLiveShards turns
 * stored ones back into live entries at start. GetActiveShards drops stale entries and returns a
 * cached list sorted by name. live_, listing_ and listingValid_ are shared under mapMutex_; code
 * that changes which records live_ holds must clear listingValid_ under the same lock.
 */
#include "federation/ShardRegistry.h"

#include <algorithm>

#include "core/Console.h"
#include "core/Text.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/FrameSignature.h"
#include "federation/HeartbeatAddressRule.h"
#include "federation/HeartbeatFreshness.h"
#include "federation/ReservedNameRule.h"
#include "federation/ShardActivityBook.h"

namespace quorvel {

namespace {

int64_t UnixSeconds(UtcTime time) {
    int64_t seconds = time.Ticks / UtcTime::TicksPerSecond;
    // Integer division rounds toward zero, so a negative remainder takes one more second off to
    // round down. With 10 ticks to the second, -15 ticks divide to -1 with remainder -5 and become
    // -2, while 15 ticks stay 1.
    if (time.Ticks % UtcTime::TicksPerSecond < 0) --seconds;
    return seconds;
}

// Ids such as "alpha" and "Alpha" both give "ALPHA" and so share one live entry. Look-ups in live_
// must use this key, or they miss the entry.
std::string LiveKey(std::string_view shardId) { return Text::ToUpperInvariant(shardId); }

// Only the address and the two ports count as a move: a frame with another name or player count at
// the same endpoints does not by itself displace a fresh record.
bool SameEndpoints(const RegisteredShard& a, const RegisteredShard& b) {
    return a.PublicIp == b.PublicIp && a.LoginPort == b.LoginPort && a.GamePort == b.GamePort;
}

}  // namespace

// Both arguments are kept by reference and must outlive the registry. The key store is created
// before the last step reads it.
ShardRegistry::ShardRegistry(const ProxyConfig& config, KeyStore& keys) : config_(config), keys_(keys) {
    RemoveLeftoverTemporaries();
    EnsureDefaultKeysFileExists();
    WarnAboutIdsDifferingOnlyInCase();
}

void ShardRegistry::RemoveLeftoverTemporaries() {
    const std::size_t removed = keys_.RemoveLeftovers();
    if (removed > 0) {
        Console::WriteLine("[Registry] Removed " + std::to_string(removed) +
                           " temporary file(s) that an interrupted save left beside '" + keys_.Location() + "'");
    }
}

void ShardRegistry::EnsureDefaultKeysFileExists() {
    if (keys_.CreateIfMissing()) {
        Console::WriteLine("[Registry] Created empty JSON key store at '" + keys_.Location() + "'");
    }
}

void ShardRegistry::WarnAboutIdsDifferingOnlyInCase() {
    KeyStoreSnapshotPtr store;
    try {
        store = keys_.Read();
    } catch (const KeyStoreFormatError&) {
        return;  // every frame reports it; the store is left as it is
    }
    for (const auto& [first, second] : FederationKeyManager::FindCaseCollisions(store->Document())) {
        Console::WriteLine("[Registry] Warning: shard ids '" + first + "' and '" + second +
                           "' differ only in letter case; their heartbeats share one live entry. Delete one of them.");
    }
}

bool ShardRegistry::IsReservedName(std::string_view name) const {
    // A blank name counts as reserved, so CheckFrame refuses a nameless frame and LiveFromStore
    // does not restore a nameless entry.
    return Text::IsNullOrWhiteSpace(name) || FindReservedName(config_.ReservedShardNames, name).has_value();
}

std::string ShardRegistry::ComputeSignature(std::string_view secretKey, std::string_view shardId,
                                            std::string_view shardName) {
    return FrameSignature::Legacy(secretKey, shardId, shardName);
}

// The form of the signature picks the path: one that claims to be stamped is judged as stamped
// only, and failing there it is not tried as legacy. `legacy` reports the path taken, but it is
// left untouched when there is no secret, so callers set it to false first. A genuine stamped
// signature changes state, as its nonce is remembered; checking the same one twice does not give
// the same answer.
ShardRegistry::SignatureCheck ShardRegistry::CheckSignature(const std::string& shardId,
                                                            const ShardCredential& credential,
                                                            std::string_view shardName, std::string_view signature,
                                                            std::string_view signedText, bool& legacy,
                                                            std::string* leftNonce) {
    const std::string secret = credential.SecretKey.value_or(std::string());
    // Without a secret anyone could compute the signature.
    if (secret.empty()) return SignatureCheck::Invalid;
    if (StampedSignature::Claims(signature)) {
        legacy = false;
        std::optional<StampedSignature> stamped = StampedSignature::Parse(signature);
        // The stamped MAC covers the signed text, so without that text there is nothing to check
        // it against.
        if (!stamped || signedText.empty()) return SignatureCheck::Invalid;
        const std::string expected = FrameSignature::HmacHex(
            secret, FrameSignature::StampedMessage(signedText, stamped->SecondsText, stamped->Nonce));
        // The MAC comes before the clock and the replay cache, so a frame made without the secret
        // cannot use up a nonce or fill the shard's part of the cache.
        if (!FrameSignature::MacMatches(expected, stamped->Mac)) return SignatureCheck::Invalid;
        const int64_t now = UnixSeconds(UtcClock::Now());
        // The smaller time is taken from the larger, so a shard clock running ahead is held to the
        // same limit as one running behind: at 1000, stamps of 990 and 1010 both give 10. A skew
        // of exactly WindowSeconds still passes.
        const int64_t skew = now > stamped->UnixSeconds ? now - stamped->UnixSeconds : stamped->UnixSeconds - now;
        if (skew > ReplayCache::WindowSeconds) return SignatureCheck::Invalid;
        const ReplayCache::Outcome remembered = replays_.Remember(shardId, stamped->Nonce, stamped->UnixSeconds, now);
        // A full cache is kept apart from the other failures so that CheckCredential can name the
        // real cause instead of a bad signature.
        if (remembered == ReplayCache::Outcome::Full) return SignatureCheck::TooManyStamped;
        if (remembered != ReplayCache::Outcome::Remembered) return SignatureCheck::Invalid;
        // Given somewhere to leave it, the nonce is handed back untaken and the caller must take
        // it with the heartbeat. Otherwise it is taken from the shared store here, which may block
        // or throw. Without shared nonces the local cache alone decides and `leftNonce` stays as
        // it was.
        if (sharedNonces_ && leftNonce) {
            *leftNonce = std::string(stamped->Nonce);
        } else if (sharedNonces_ && !sharedNonces_->TakeOnce(shardId, stamped->Nonce)) {
            return SignatureCheck::Invalid;
        }
        return SignatureCheck::Genuine;
    }
    legacy = true;
    // A shard that has sent stamped frames sends no legacy ones: such a frame is a captured one.
    if (config_.RequireSignedFrames || credential.StampedFramesOnly) return SignatureCheck::Invalid;
    // This form signs the id and name only, so Genuine here says nothing about the frame's
    // address, ports or age. CheckFrame makes up for that by refusing a legacy frame that would
    // move a live entry.
    return FrameSignature::MacMatches(FrameSignature::Legacy(secret, shardId, shardName), signature)
               ? SignatureCheck::Genuine
               : SignatureCheck::Invalid;
}

// The signature comes last, after the id, the Enabled flag and the name, so a stamped frame that
// fails one of those has not yet used up its nonce. RemoveLiveIfDisowned relies on this: it can
// still check the signature of a frame refused for its name.
ShardRegistry::CredentialCheck ShardRegistry::CheckCredential(const KeyStoreSnapshot& store,
                                                              std::string_view shardId, std::string_view shardName,
                                                              std::string_view signature,
                                                              std::string_view signedText, std::string* leftNonce) {
    if (Text::IsNullOrWhiteSpace(shardId) || Text::IsNullOrWhiteSpace(signature)) {
        return {{false, "Unauthorized: Missing ShardId or cryptographic signature."}};
    }
    const std::string id(shardId);
    const ShardCredential* credential = store.FindShard(id);
    if (credential == nullptr || !credential->Enabled) {
        return {{false, "Unauthorized: ShardId '" + id + "' is not authorized or has been revoked."}};
    }
    const std::string authorizedName = credential->ShardName.value_or(std::string());
    // The match is exact, so "North" and "north" differ. A credential without a stored name counts
    // as having an empty one.
    if (authorizedName != shardName) {
        return {{false, "Unauthorized: ShardName '" + std::string(shardName) + "' does not match authorized name '" +
                            authorizedName + "'."}};
    }
    bool legacy = false;
    const SignatureCheck signatureCheck =
        CheckSignature(id, *credential, shardName, signature, signedText, legacy, leftNonce);
    if (signatureCheck == SignatureCheck::TooManyStamped) {
        return {{false, "Too many stamped frames for '" + id + "' within the window."}};
    }
    if (signatureCheck != SignatureCheck::Genuine) return {{false, InvalidSignatureReason(id)}};
    return {{true, ""}, legacy};
}

std::string ShardRegistry::InvalidSignatureReason(std::string_view shardId) {
    return "Unauthorized: Invalid HMAC signature for '" + std::string(shardId) + "'.";
}

Verdict ShardRegistry::VerifyFederationCredential(std::string_view shardId, std::string_view shardName,
                                                  std::string_view signature, std::string_view signedText) {
    // CheckCredential makes the same test, but here it spares the key store read for a request
    // that cannot pass.
    if (Text::IsNullOrWhiteSpace(shardId) || Text::IsNullOrWhiteSpace(signature)) {
        return {false, "Unauthorized: Missing ShardId or cryptographic signature."};
    }
    KeyStoreSnapshotPtr store = keys_.Read();
    // No place for the nonce is passed, so with shared nonces a stamped signature's nonce is taken
    // at once.
    return CheckCredential(*store, shardId, shardName, signature, signedText).Result;
}

// Looks the entry up, judges it without the lock, then locks again to erase it. The lock is not
// held across the signature check, because that may wait on the shared nonce store.
void ShardRegistry::RemoveLiveIfDisowned(const KeyStoreSnapshot& store, const RegisteredShard& frame,
                                         std::string_view signature, std::string_view signedText) {
    const std::string key = LiveKey(frame.ShardId);
    RegisteredShardPtr live;
    {
        std::lock_guard lock(mapMutex_);
        auto it = live_.find(key);
        if (it == live_.end()) return;
        live = it->second;
    }
    // The live entry's own spelling names the credential it was accepted under.
    const ShardCredential* credential = store.FindShard(live->ShardId);
    bool disowned = credential == nullptr || !credential->Enabled;
    // Only a stamped signature proves the frame is the shard's own: a legacy
    // one may be a captured frame sent again.
    if (!disowned && !Text::IsNullOrWhiteSpace(signature)) {
        bool legacy = false;
        // This catches a shard that now speaks differently of itself. If the store authorises
        // "North" and a stamped frame of that id says "South", CheckCredential refuses it at the
        // name; its signature is still genuine, so the old "North" entry goes. A frame already
        // refused for its signature fails here again and leaves the entry alone.
        disowned = CheckSignature(frame.ShardId, *credential, frame.ShardName, signature, signedText, legacy) ==
                       SignatureCheck::Genuine &&
                   !legacy;
    }
    if (!disowned) return;
    std::lock_guard lock(mapMutex_);
    auto it = live_.find(key);
    // The lock was released in between, so Admit may have put another record under this key. That
    // one was not judged here and stays.
    if (it != live_.end() && it->second == live) {
        live_.erase(it);
        listingValid_ = false;
    }
}

void ShardRegistry::NoteLegacySignature(const std::string& shardId) {
    {
        std::lock_guard lock(legacyMutex_);
        // insert reports false for an id already in the set, so each id is noted once per run. Ids
        // get here only after their signature was accepted, so made-up ids cannot grow the set.
        if (!legacyNoted_.insert(shardId).second) return;
    }
    Console::WriteLine("[Registry] Shard '" + shardId + "' uses the legacy signature; update its bridge script.");
}

// The reserved name test comes first because it needs no key store read. Everything after it works
// on a single snapshot, so an edit of the store during the check cannot mix old and new
// credentials. Errors from reading the store pass to the caller.
FrameCheck ShardRegistry::CheckFrame(const RegisteredShard& shard, std::string_view signature,
                                     std::string_view signedText, SharedNonceTaking nonces) {
    if (IsReservedName(shard.ShardName)) {
        return {{false, "Charter Violation (Article II): Shard name '" + shard.ShardName +
                            "' uses a reserved official name."}};
    }
    KeyStoreSnapshotPtr store = keys_.Read();
    // With authentication off the signature is not looked at, and past the name test only the
    // address rule can refuse. An accepted frame comes back with Stamped false and the default
    // budget.
    if (!config_.RequireFederationAuth) {
        const ShardCredential* credential = store->FindShard(shard.ShardId);
        if (auto refused = AddressRefusal(shard, credential)) {
            return {.Result = {false, *refused}, .KnownId = credential != nullptr};
        }
        return {{true, ""}};
    }
    CredentialCheck check;
    std::string leftNonce;
    // An unfederated frame is refused with an empty reason, but takes the same path as other
    // refusals, so it can still bring down the live entry of its shard.
    if (!shard.IsFederated) {
        check.Result = {false, ""};
    } else {
        check = CheckCredential(*store, shard.ShardId, shard.ShardName, signature, signedText,
                                nonces == SharedNonceTaking::WithHeartbeat ? &leftNonce : nullptr);
    }
    const ShardCredential* credential = store->FindShard(shard.ShardId);
    if (!check.Result.Accepted) {
        RemoveLiveIfDisowned(*store, shard, signature, signedText);
        return {.Result = check.Result, .KnownId = credential != nullptr};
    }
    // The signature has been accepted by now, so a stamped frame refused for its address has
    // already used up its nonce in the local cache. A retry needs a new stamp.
    if (auto refused = AddressRefusal(shard, credential)) return {.Result = {false, *refused}, .KnownId = true};
    // The answer is the one a bad signature gets, so the sender does not learn that only the
    // endpoints stood in the way.
    if (check.Legacy && WouldMoveLiveEntry(shard)) {
        return {.Result = {false, InvalidSignatureReason(shard.ShardId)}, .KnownId = true};
    }
    if (check.Legacy) NoteLegacySignature(shard.ShardId);
    // The values follow the field order of FrameCheck and must move with it. FirstStamped is true
    // for each stamped frame accepted while the snapshot's credential lacks StampedFramesOnly;
    // this check only reads that flag.
    return {check.Result, !check.Legacy, !check.Legacy && credential && !credential->StampedFramesOnly,
            std::move(leftNonce), credential != nullptr,
            credential ? ShardLoginBudget::For(*credential, shard.PublicIp) : ShardLoginBudget{}};
}

// `credential` may be null: with authentication off, a frame's id need not be in the key store.
std::optional<std::string> ShardRegistry::AddressRefusal(const RegisteredShard& shard,
                                                        const ShardCredential* credential) const {
    return HeartbeatAddressRule::Check(shard.ShardId, shard.PublicIp, credential, config_.PublicShardAddressesOnly);
}

// A stale entry is as good as pruned: the frame makes a new one.
bool ShardRegistry::WouldMoveLiveEntry(const RegisteredShard& frame) const {
    std::lock_guard lock(mapMutex_);
    auto it = live_.find(LiveKey(frame.ShardId));
    if (it == live_.end()) return false;
    // A legacy frame with the same endpoints is let through as a plain refresh.
    return !IsStale(*it->second) && !SameEndpoints(*it->second, frame);
}

bool ShardRegistry::Replaces(const RegisteredShard& existing, const RegisteredShard& frame, bool stamped) const {
    if (IsStale(existing)) return true;
    // The ids are compared exactly although live_ ignores case. A stamped frame signed for "alpha"
    // therefore cannot move the fresh entry of "Alpha", which shares its key. With unchanged
    // endpoints the answer is false and Admit refreshes the record in place.
    return stamped && existing.ShardId == frame.ShardId && !SameEndpoints(existing, frame);
}

bool ShardRegistry::IsStale(const RegisteredShard& entry) const {
    return !IsHeartbeatFresh(entry.LastHeartbeatUtc(), UtcClock::Now(), config_.HeartbeatTimeoutSeconds);
}

// Ends in one of three ways under a single lock: the record is inserted, takes the place of the
// old one, or passes its changing values on to it. EntryAfterAdmit mirrors these cases, so a
// change here must be made there too.
void ShardRegistry::Admit(const RegisteredShardPtr& shard, bool stamped) {
    RegisteredShardPtr pruned;
    {
        std::lock_guard lock(mapMutex_);
        auto [entry, inserted] = live_.try_emplace(LiveKey(shard->ShardId), shard);
        if (inserted) {
            listingValid_ = false;
            return;
        }
        // The same record admitted again has nothing to copy onto itself.
        if (entry->second == shard) return;
        RegisteredShard& existing = *entry->second;
        // Readers may hold the old record; it is replaced, never changed in place.
        if (Replaces(existing, *shard, stamped)) {
            // A fresh entry moved by a stamped frame leaves `pruned` empty, so a mere change of
            // address is not logged as a prune.
            if (IsStale(existing)) pruned = entry->second;
            entry->second = shard;
            listingValid_ = false;
        } else {
            // Readers may be using this record without the lock, so only values that can be stored
            // atomically change here; name, endpoints and player count stay as they are. Relaxed
            // order is enough because no value is used to publish another. The cached listing
            // stays valid, as it holds the same record.
            existing.LoadPercent.store(shard->LoadPercent.load(std::memory_order_relaxed), std::memory_order_relaxed);
            existing.TimeZone.store(shard->TimeZone.load(std::memory_order_relaxed), std::memory_order_relaxed);
            existing.Pace.SetBudget(shard->Pace.Budget());
            existing.SetLastHeartbeatUtc(UtcClock::Now());
        }
    }
    // An entry no login pruned in time goes as a prune would have taken it.
    if (pruned) Console::WriteLine("[Registry] Pruned stale shard: " + pruned->ShardName + " (" + pruned->ShardId + ")");
}

LiveShardEntry ShardRegistry::EntryAfterAdmit(const RegisteredShard& shard, bool stamped) const {
    RegisteredShardPtr existing;
    {
        std::lock_guard lock(mapMutex_);
        auto it = live_.find(LiveKey(shard.ShardId));
        if (it != live_.end()) existing = it->second;
    }
    // Takes the decision Admit would take now. The pointer test covers a call made after Admit has
    // already entered this very record.
    const bool replaced = existing == nullptr || existing.get() == &shard || Replaces(*existing, shard, stamped);
    const RegisteredShard& kept = replaced ? shard : *existing;
    return {.ShardName = kept.ShardName,
            .PublicIp = kept.PublicIp.to_string(),
            .LoginPort = kept.LoginPort,
            .GamePort = kept.GamePort,
            .CurrentPlayers = kept.CurrentPlayers,
            .TimeZone = shard.TimeZone.load(std::memory_order_relaxed),
            .IsFederated = kept.IsFederated};
}

// Returns null for an entry that is not to be offered. Most refusals are silent; `unusable` is
// filled only for a bad address or port, and only once the other checks have passed.
RegisteredShardPtr ShardRegistry::LiveFromStore(const std::string& shardId, const ShardCredential& credential,
                                                UtcTime now, std::string* unusable) const {
    if (!credential.LastHeartbeatUtc || !credential.LiveEntry) return nullptr;
    if (!IsHeartbeatFresh(*credential.LastHeartbeatUtc, now, config_.HeartbeatTimeoutSeconds)) return nullptr;
    const LiveShardEntry& entry = *credential.LiveEntry;
    const std::string name = entry.ShardName.value_or(std::string());
    // The checks of a frame that need no signature: a shard revoked, renamed,
    // newly reserved or held to another address since its heartbeat waits
    // for its next frame.
    if (IsReservedName(name)) return nullptr;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(entry.PublicIp.value_or(std::string()), error);
    // The address rule needs a parsed address, so a parse error is held back until the credential
    // has been checked. With authentication on, a revoked shard with a broken address is thus
    // dropped without a message.
    if (!error && HeartbeatAddressRule::Check(shardId, address, &credential, config_.PublicShardAddressesOnly)) {
        return nullptr;
    }
    if (config_.RequireFederationAuth &&
        (!credential.Enabled || !entry.IsFederated || credential.ShardName.value_or(std::string()) != name ||
         credential.SecretKey.value_or(std::string()).empty())) {
        return nullptr;
    }
    // What a frame could not carry, an edit of the file can: such an entry
    // is not offered, and the operator hears why.
    if (error) {
        if (unusable) *unusable = "its address '" + entry.PublicIp.value_or(std::string()) + "' is no IP address";
        return nullptr;
    }
    for (const auto& [what, port] : {std::pair{"login port", entry.LoginPort}, std::pair{"game port", entry.GamePort}}) {
        // The first port out of range ends the check: login port 0 with game port 70000 reports
        // only the login port.
        if (port < 1 || port > 65535) {
            if (unusable) *unusable = "its " + std::string(what) + " " + std::to_string(port) + " is outside 1 to 65535";
            return nullptr;
        }
    }
    auto shard = std::make_shared<RegisteredShard>();
    shard->ShardId = shardId;
    shard->ShardName = name;
    shard->PublicIp = address;
    shard->LoginPort = entry.LoginPort;
    shard->GamePort = entry.GamePort;
    // The load is kept on the credential itself, not in its live entry.
    shard->LoadPercent.store(credential.LastLoadPercent, std::memory_order_relaxed);
    shard->CurrentPlayers = entry.CurrentPlayers;
    shard->TimeZone.store(entry.TimeZone, std::memory_order_relaxed);
    shard->IsFederated = entry.IsFederated;
    shard->SetLastHeartbeatUtc(*credential.LastHeartbeatUtc);
    shard->Pace.SetBudget(ShardLoginBudget::For(credential, address));
    return shard;
}

std::size_t ShardRegistry::RestoreLiveShards(ShardActivityBook* activity) {
    KeyStoreSnapshotPtr store;
    try {
        store = keys_.Read();
    } catch (const KeyStoreFormatError&) {
        return 0;  // every frame reports it
    }
    // One reading of the clock serves all entries, so each is judged fresh or stale against the
    // same moment.
    const UtcTime now = UtcClock::Now();
    std::vector<RegisteredShardPtr> restored;
    std::vector<std::string> skipped;
    {
        // Messages are gathered while the lock is held and written after it is released, so
        // console output does not hold up other users of live_.
        std::lock_guard lock(mapMutex_);
        for (const auto& [id, credential] : store->Document().Shards) {
            std::string unusable;
            RegisteredShardPtr shard = LiveFromStore(id, credential, now, &unusable);
            if (!unusable.empty()) {
                skipped.push_back("[Registry] Not live again from its last heartbeat: '" + id + "', as " + unusable +
                                  ".");
            }
            if (!shard) continue;
            if (activity != nullptr) shard->Activity = activity->For(id);
            // Of ids that differ only in letter case, the one heard from last.
            auto [entry, inserted] = live_.try_emplace(LiveKey(id), shard);
            if (!inserted) {
                // If "alpha" was last heard at 100 and "Alpha" at 160, "Alpha" stays whichever is
                // met first. On a tie the one already entered stays.
                if (entry->second->LastHeartbeatTicks.load(std::memory_order_relaxed) >=
                    shard->LastHeartbeatTicks.load(std::memory_order_relaxed)) {
                    continue;
                }
                // The displaced record leaves the list as well, or it would be logged and counted
                // as live.
                std::erase(restored, entry->second);
                entry->second = shard;
            }
            restored.push_back(shard);
            listingValid_ = false;
        }
    }
    for (const std::string& line : skipped) Console::WriteLine(line);
    for (const auto& shard : restored) {
        // Whole seconds, rounded toward zero. A heartbeat time ahead of this clock would give a
        // negative age, which is printed as 0.
        const int64_t age = (now.Ticks - shard->LastHeartbeatTicks.load(std::memory_order_relaxed)) /
                            UtcTime::TicksPerSecond;
        Console::WriteLine("[Registry] Live again from its last heartbeat " + std::to_string(std::max<int64_t>(age, 0)) +
                           "s ago: " + shard->ShardName + " (" + shard->PublicIp.to_string() + ":" +
                           std::to_string(shard->GamePort) + ")");
    }
    return restored.size();
}

void ShardRegistry::PruneExpiredShards() {
    const UtcTime now = UtcClock::Now();
    std::vector<RegisteredShardPtr> pruned;
    {
        std::lock_guard lock(mapMutex_);
        for (auto it = live_.begin(); it != live_.end();) {
            if (!IsHeartbeatFresh(it->second->LastHeartbeatUtc(), now, config_.HeartbeatTimeoutSeconds)) {
                // The record is moved out before its node is erased, so it can still be named in
                // the log once the lock is released. erase returns the next position, which is why
                // only the other branch advances.
                pruned.push_back(std::move(it->second));
                it = live_.erase(it);
                listingValid_ = false;
            } else {
                ++it;
            }
        }
    }
    for (const auto& shard : pruned) {
        Console::WriteLine("[Registry] Pruned stale shard: " + shard->ShardName + " (" + shard->ShardId + ")");
    }
}

std::vector<RegisteredShardPtr> ShardRegistry::GetActiveShards() {
    // Pruning takes and releases the lock itself, and std::mutex cannot be locked twice by one
    // thread, so it must run before the lock below. If it removes anything, listingValid_ is
    // cleared and the list is rebuilt.
    PruneExpiredShards();
    std::lock_guard lock(mapMutex_);
    // Every login asks; the live set changes only when a shard comes or goes.
    if (!listingValid_) {
        listing_ = SortedByName(live_);
        listingValid_ = true;
    }
    // The caller gets its own copy of the list and can walk it without the lock. The records are
    // shared, so later refreshes of load and time zone show through it.
    return listing_;
}

std::vector<RegisteredShardPtr> ShardRegistry::SortedByName(const LiveShards& live) {
    // Each name upper-cased once rather than at every comparison. The bytes of
    // valid UTF-8 (which the upper-casing always writes) order as their code
    // points do, so this is the order CompareIgnoreCase gives.
    std::vector<std::pair<std::string, RegisteredShardPtr>> keyed;
    keyed.reserve(live.size());
    for (const auto& [key, shard] : live) keyed.emplace_back(Text::ToUpperInvariant(shard->ShardName), shard);
    // Only the upper-cased names are compared. Names that differ only in case keep the order the
    // hash map gave them, which callers cannot rely on.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RegisteredShardPtr> shards;
    shards.reserve(keyed.size());
    for (auto& [upper, shard] : keyed) shards.push_back(std::move(shard));
    return shards;
}

}  // namespace quorvel
