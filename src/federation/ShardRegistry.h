#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ProxyConfig.h"
#include "federation/KeyStore.h"
#include "federation/RegisteredShard.h"
#include "federation/ReplayCache.h"
#include "federation/ShardLoginBudget.h"
#include "federation/SharedNonces.h"

namespace quorvel {

class ShardActivityBook;

// A refusal a peer or operator must see: accepted, or not with a reason.
struct Verdict {
    bool Accepted = false;
    std::string Reason;
};

// What the checks found out about one frame.
struct FrameCheck {
    Verdict Result;
    // Accepted with a stamped signature, which signs the address and ports too.
    bool Stamped = false;
    // The shard's first stamped frame: its legacy frames are to be refused from now on.
    bool FirstStamped = false;
    // A stamped frame's nonce the other appliances may yet hold, left by the
    // check for the caller to take along with the heartbeat.
    std::string Nonce = {};
    // The key store holds the frame's id, revoked or not: only such ids are
    // worth the operator's attention one by one, as anyone may send any id.
    bool KnownId = false;
    // What the key store gives the shard at the frame's address.
    ShardLoginBudget Budget = {};
};

// Where a cluster's appliances learn that a stamped frame's nonce is used up:
// in the frame check, or in the step that stores the heartbeat, which then
// takes FrameCheck::Nonce itself.
enum class SharedNonceTaking { InCheck, WithHeartbeat };

// The live registry of shards heard from recently.
class ShardRegistry {
public:
    // Creates the key store when it is missing and warns about ids that
    // differ only in letter case.
    ShardRegistry(const ProxyConfig& config, KeyStore& keys);

    // A frame is registered in three steps, so that a listener can record
    // heartbeats together: CheckFrame makes every check against the key store
    // as it is (reading only; it may remove the live entry of a refused
    // frame); the heartbeat is then recorded; Admit enters the frame into the
    // live registry. CheckFrame blocks on the key store; Admit never blocks.
    // `signedText` is the request line up to and including the "|" before the
    // signature; only the stamped signature form needs it.
    FrameCheck CheckFrame(const RegisteredShard& shard, std::string_view signature, std::string_view signedText = {},
                          SharedNonceTaking nonces = SharedNonceTaking::InCheck);
    // A live entry takes the load and time zone of every frame; its address
    // and ports change only with a `stamped` frame of the same id, whose
    // signature covers them: a replayed legacy frame must not move a shard.
    void Admit(const RegisteredShardPtr& shard, bool stamped);
    // What the live entry of the frame's id holds once Admit(shard, stamped)
    // has run, for the key store to keep with the heartbeat. Should a prune
    // or another frame come in between, the next heartbeat writes what
    // Admit kept instead.
    LiveShardEntry EntryAfterAdmit(const RegisteredShard& shard, bool stamped) const;
    // At start, before any frame: each shard whose recorded heartbeat is
    // still fresh, and which the key store still authorises under that
    // entry's name, is live again as that heartbeat left it, with that
    // heartbeat's time, so that it is pruned when it would have been. Logins
    // between a restart and the shards' next heartbeats then find them.
    // Their queries are counted in `activity` when there is one. Returns how
    // many came back.
    std::size_t RestoreLiveShards(ShardActivityBook* activity = nullptr);
    // Prunes, then the live records sorted by name ignoring case. Never blocks on files.
    std::vector<RegisteredShardPtr> GetActiveShards();
    bool IsReservedName(std::string_view name) const;
    // Nonces are also checked against the other appliances' (after this
    // appliance's own cache); set before the first frame.
    void ShareNonces(SharedNonces* nonces) { sharedNonces_ = nonces; }
    // A valid stamped signature's nonce is used up by the check.
    Verdict VerifyFederationCredential(std::string_view shardId, std::string_view shardName,
                                       std::string_view signature, std::string_view signedText = {});

    // The refusal of a signature that is forged, stale or replayed.
    static std::string InvalidSignatureReason(std::string_view shardId);

    // The legacy form: HMAC-SHA256 keyed by the secret's text over "id:name", as upper-case hex.
    static std::string ComputeSignature(std::string_view secretKey, std::string_view shardId,
                                        std::string_view shardName);

private:
    struct CredentialCheck {
        Verdict Result;
        bool Legacy = false;  // accepted with the form that can be replayed
    };
    CredentialCheck CheckCredential(const KeyStoreSnapshot& store, std::string_view shardId,
                                    std::string_view shardName, std::string_view signature,
                                    std::string_view signedText, std::string* leftNonce = nullptr);
    enum class SignatureCheck {
        Genuine,         // could only come from the holder of the secret
        Invalid,         // forged, stale, replayed, or a form that is refused
        TooManyStamped,  // genuine, but the shard's part of the replay cache is full
    };
    SignatureCheck CheckSignature(const std::string& shardId, const ShardCredential& credential,
                                  std::string_view shardName, std::string_view signature,
                                  std::string_view signedText, bool& legacy, std::string* leftNonce = nullptr);
    // After a refusal: the live entry of the frame's id goes only when the key
    // store no longer authorises it, or when the frame proves it came from the shard.
    void RemoveLiveIfDisowned(const KeyStoreSnapshot& store, const RegisteredShard& frame,
                              std::string_view signature, std::string_view signedText);
    void NoteLegacySignature(const std::string& shardId);
    std::optional<std::string> AddressRefusal(const RegisteredShard& shard, const ShardCredential* credential) const;
    // A legacy frame may refresh the live entry of its id, never move it:
    // anyone who saw one can send it again with another address.
    bool WouldMoveLiveEntry(const RegisteredShard& frame) const;
    // Whether Admit puts `frame` in the place of the live entry `existing`:
    // when that is stale, or moved by a stamped frame of its own id.
    bool Replaces(const RegisteredShard& existing, const RegisteredShard& frame, bool stamped) const;
    bool IsStale(const RegisteredShard& entry) const;
    // The live record a stored entry stands for; none when the registry
    // would not take it from a frame now. `unusable` says why when the entry
    // holds what no frame could carry.
    RegisteredShardPtr LiveFromStore(const std::string& shardId, const ShardCredential& credential,
                                     UtcTime now, std::string* unusable = nullptr) const;
    void PruneExpiredShards();
    void EnsureDefaultKeysFileExists();
    void WarnAboutIdsDifferingOnlyInCase();
    void RemoveLeftoverTemporaries();

    const ProxyConfig& config_;
    KeyStore& keys_;
    mutable std::mutex mapMutex_;
    using LiveShards = std::unordered_map<std::string, RegisteredShardPtr>;
    static std::vector<RegisteredShardPtr> SortedByName(const LiveShards& live);
    // Keyed by the upper-cased id; the record keeps its first spelling.
    LiveShards live_;
    // The live shards in name order, while no shard has come or gone since.
    std::vector<RegisteredShardPtr> listing_;
    bool listingValid_ = false;
    ReplayCache replays_;
    SharedNonces* sharedNonces_ = nullptr;
    std::mutex legacyMutex_;
    std::unordered_set<std::string> legacyNoted_;
};

}  // namespace quorvel
