/*
 * Shares the heartbeats of live shards between appliances through etcd. Going out, PublishAsync
 * turns a shard into JSON, ShareAsync adds a nonce claim if there is one and hands the put to the
 * batcher, and SendAsync writes the batch under a lease, so entries expire once their heartbeats
 * stop. Coming in, the first read, the watch and Reload pass entries to Take, which admits fresh
 * ones from other appliances to the registry.
 */
#include "cluster/EtcdLiveShards.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/Console.h"
#include "core/Random.h"
#include "core/SharedStateError.h"
#include "federation/HeartbeatFreshness.h"
#include "federation/KeyStore.h"
#include "federation/ShardActivityBook.h"

namespace quorvel {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// etcd's answer for a put whose lease has gone (gRPC's NOT_FOUND).
constexpr int CodeNotFound = 5;

// These names are stored in etcd and read back by BudgetOf, so both must change together; a name
// it does not know is taken as unlimited.
const char* RuleName(ShardLoginBudget::Rule rule) {
    switch (rule) {
        case ShardLoginBudget::Rule::PerMinute: return "PerMinute";
        case ShardLoginBudget::Rule::ModernUoLimiter: return "ModernUoLimiter";
        case ShardLoginBudget::Rule::Unlimited: break;
    }
    return "Unlimited";
}

Json BudgetJson(const ShardLoginBudget& budget) {
    return Json{{"Rule", RuleName(budget.Kind)}, {"Logins", budget.Logins}};
}

// Entries of appliances that knew no budgets have none: unlimited.
ShardLoginBudget BudgetOf(const Json& entry) {
    const auto found = entry.find("LoginBudget");
    if (found == entry.end() || !found->is_object()) return {};
    // A missing field takes the default, while one of the wrong type throws; Take catches that and
    // skips the entry.
    const std::string rule = found->value("Rule", "");
    const uint32_t logins = found->value("Logins", uint32_t{0});
    if (rule == "PerMinute") return ShardLoginBudget::PerMinute(logins);
    if (rule == "ModernUoLimiter") return {ShardLoginBudget::Rule::ModernUoLimiter, logins};
    return {};
}

// The field names are a contract with Take on the other appliances, which drops an entry that
// lacks one it requires. Origin lets the writer recognise its own entries.
Json Describe(const RegisteredShard& shard, bool stamped, const std::string& origin) {
    return Json{{"Origin", origin},
                {"ShardId", shard.ShardId},
                {"ShardName", shard.ShardName},
                {"PublicIp", shard.PublicIp.to_string()},
                {"LoginPort", shard.LoginPort},
                {"GamePort", shard.GamePort},
                {"LoadPercent", shard.LoadPercent.load(std::memory_order_relaxed)},
                {"CurrentPlayers", shard.CurrentPlayers},
                {"TimeZone", shard.TimeZone.load(std::memory_order_relaxed)},
                {"Federated", shard.IsFederated},
                {"Stamped", stamped},
                {"LoginBudget", BudgetJson(shard.Pace.Budget())},
                {"LastHeartbeatTicks", shard.LastHeartbeatTicks.load(std::memory_order_relaxed)}};
}

}  // namespace

// origin_ is new with each start, so entries written before a restart count as another appliance's
// and are taken back in.
EtcdLiveShards::EtcdLiveShards(EtcdClient& client, const std::string& prefix, ShardRegistry& registry,
                               int32_t heartbeatTimeoutSeconds, ShardActivityBook* activity, EtcdNonces& nonces)
    : client_(client),
      livePrefix_(prefix + "live/"),
      registry_(registry),
      timeoutSeconds_(heartbeatTimeoutSeconds),
      activity_(activity),
      nonces_(nonces),
      origin_(Random::UuidV4()),
      leases_(LeaseSlots, LeaseTurn),
      batcher_(client_.Executor(), PutsInFlight, MostPutsPerBatch,
               [this](std::vector<EtcdBatchedPut> puts) { return SendAsync(std::move(puts)); }) {
    int64_t start = 0;
    try {
        const EtcdRange range = client_.Range(livePrefix_, true);
        for (const auto& kv : range.Values) Take(kv);
        // The watch continues right after the read: one at revision 70 gives a watch from 71, with
        // nothing lost between. A start left at 0 marks a failed read.
        start = range.Revision + 1;
    } catch (const std::exception& e) {
        // Read once the watch runs.
        Console::WriteErrorLine("[Cluster] The live shards cannot be read yet: " + std::string(e.what()));
    }
    watch_ = std::make_unique<EtcdPrefixWatch>(
        client_, livePrefix_, start,
        EtcdPrefixWatch::Handlers{
            .Changed =
                [this](const EtcdWatchBatch& batch) {
                    for (const auto& event : batch.Events) {
                        // A deleted or expired key does not remove the shard from the registry
                        // here.
                        if (!event.Deleted) Take(event.Kv);
                    }
                },
            .Missed = [this](int64_t) { Reload(); },
            .Running =
                [this, reloadFirst = start == 0](bool runs) mutable {
                    // Only the first run after a failed first read reloads; gaps later on come in
                    // through Missed.
                    if (runs && reloadFirst) {
                        reloadFirst = false;
                        Reload();
                    }
                },
        });
}

// The watch ends before the fields its handlers use.
EtcdLiveShards::~EtcdLiveShards() { watch_.reset(); }

// On the client's thread: the range goes out and this waits, which the
// watch's handlers may do, since the range runs on the same thread only
// between their calls.
void EtcdLiveShards::Reload() {
    // The caller does not wait for the result, and a failed read is dropped without a message.
    asio::co_spawn(
        client_.Executor(),
        [this]() -> asio::awaitable<void> {
            const std::string prefix = livePrefix_;
            const EtcdRange range = co_await client_.RangeAsync(prefix, true);
            for (const auto& kv : range.Values) Take(kv);
        },
        [](std::exception_ptr) {});
}

void EtcdLiveShards::Take(const EtcdKeyValue& kv) {
    const Json entry = Json::parse(kv.Value, nullptr, false);
    // Text that is not a JSON object is passed over silently, as are this appliance's own writes
    // when the watch brings them back.
    if (!entry.is_object() || entry.value("Origin", "") == origin_) return;
    try {
        auto shard = std::make_shared<RegisteredShard>();
        shard->ShardId = entry.at("ShardId").get<std::string>();
        shard->ShardName = entry.at("ShardName").get<std::string>();
        shard->PublicIp = asio::ip::make_address(entry.at("PublicIp").get<std::string>());
        shard->LoginPort = entry.at("LoginPort").get<int32_t>();
        shard->GamePort = entry.at("GamePort").get<int32_t>();
        shard->LoadPercent = entry.at("LoadPercent").get<uint8_t>();
        shard->CurrentPlayers = entry.at("CurrentPlayers").get<uint16_t>();
        shard->TimeZone = entry.at("TimeZone").get<uint8_t>();
        shard->IsFederated = entry.at("Federated").get<bool>();
        shard->SetLastHeartbeatUtc(UtcTime{entry.at("LastHeartbeatTicks").get<int64_t>()});
        shard->Pace.SetBudget(BudgetOf(entry));
        // Leases outlast the heartbeat timeout, so an entry can still be in etcd when its
        // heartbeat is already too old.
        if (!IsHeartbeatFresh(shard->LastHeartbeatUtc(), UtcClock::Now(), timeoutSeconds_)) return;
        if (activity_) shard->Activity = activity_->For(shard->ShardId);
        registry_.Admit(shard, entry.at("Stamped").get<bool>());
    } catch (const std::exception& e) {
        Console::WriteErrorLine("[Cluster] A live shard entry in etcd cannot be read: " + std::string(e.what()));
    }
}

asio::awaitable<int64_t> EtcdLiveShards::GrantAsync(std::size_t slot) {
    // Taken before the request, so the slot's turn never counts as younger than the lease. The
    // lease runs for the timeout plus one turn: with 30 s and 10 s, a key put at the very end of
    // the turn still has about 30 s left.
    const auto now = std::chrono::steady_clock::now();
    const int64_t lease = co_await client_.GrantLeaseAsync(std::chrono::seconds(timeoutSeconds_) + LeaseTurn);
    leases_.Granted(slot, lease, now);
    co_return lease;
}

// A batch's heartbeats share one lease: the slot's whose turn it is. A
// claimed one goes as a transaction of its own inside the batch, so a nonce
// taken already refuses just that heartbeat.
asio::awaitable<std::vector<bool>> EtcdLiveShards::SendAsync(std::vector<EtcdBatchedPut> batch) {
    EtcdLeaseSlots::Pick lease = leases_.Next(std::chrono::steady_clock::now());
    if (lease.Lease == 0) lease.Lease = co_await GrantAsync(lease.Slot);
    // Two tries at most. Each builds its puts again, since the second needs the new leases.
    for (int attempt = 0;; ++attempt) {
        std::vector<EtcdPut> puts;
        std::vector<EtcdTxn> claimed;
        for (auto& entry : batch) {
            entry.Put.Lease = lease.Lease;
            if (entry.Claim) {
                // The compare with revision 0 demands that the nonce's key does not exist yet;
                // claim and heartbeat are then written together or not at all.
                claimed.push_back(EtcdTxn{{{entry.Claim->Key, 0}}, {*entry.Claim, entry.Put}, {}});
            } else {
                puts.push_back(entry.Put);
            }
        }
        try {
            if (claimed.empty() && puts.size() == 1) {
                // Alone, as most are when the heartbeats come at a moderate pace: a plain
                // put costs etcd less than a transaction.
                co_await client_.PutAsync(puts.front());
                co_return std::vector<bool>{true};
            }
            const EtcdBatchResult result = co_await client_.PutAllAsync(puts, claimed);
            std::vector<bool> made;
            std::size_t next = 0;
            // Succeeded has one flag per claimed entry, in batch order, and `next` moves on only
            // for those. For plain, claimed, plain, claimed with the flags false, true, the answer
            // is true, false, true, true.
            for (const auto& entry : batch) made.push_back(!entry.Claim || result.Succeeded.at(next++));
            co_return made;
        } catch (const EtcdRequestError& e) {
            // A lease revoked by hand, or lost with a cluster restored from a backup: new ones.
            if (e.Code() != CodeNotFound || attempt > 0) throw;
        }
        // Done after the catch block, because co_await is not allowed inside a handler.
        leases_.Lost(lease.Slot, lease.Lease);
        lease.Lease = co_await GrantAsync(lease.Slot);
        // The error does not tell which lease was gone, so the claims get new ones too. All the
        // old ones are reported lost before the first new one is asked for.
        for (auto& entry : batch) {
            if (entry.Claim) nonces_.Lost(entry.Claim->Lease);
        }
        for (auto& entry : batch) {
            if (entry.Claim) entry.Claim->Lease = co_await nonces_.LeaseAsync();
        }
    }
}

// Yields false only when the nonce was already claimed; without a nonce there is nothing to
// refuse, and other failures are thrown.
asio::awaitable<bool> EtcdLiveShards::ShareAsync(std::string shardId, std::string value, std::string nonce) {
    EtcdBatchedPut entry{{livePrefix_ + shardId, std::move(value)}, std::nullopt};
    if (!nonce.empty()) entry.Claim = co_await nonces_.ClaimAsync(shardId, nonce);
    auto putting = batcher_.PutAsync(std::move(entry));
    co_return co_await std::move(putting);
}

// The client's request limit bounds each member's part; a member that is
// down costs one refused connection.
asio::awaitable<bool> EtcdLiveShards::PublishAsync(const RegisteredShard& shard, bool stamped,
                                                   std::chrono::milliseconds /*limit*/, std::string nonce) {
    // Value and id are copied from `shard` before the first suspension, so it is not read while
    // the request is under way.
    std::string value = Describe(shard, stamped, origin_).dump();
    try {
        auto sharing = ShareAsync(shard.ShardId, std::move(value), std::move(nonce));
        // The sharing runs on the client's executor; the result or the exception comes back to the
        // caller's coroutine.
        co_return co_await asio::co_spawn(client_.Executor(), std::move(sharing), asio::use_awaitable);
    } catch (const EtcdUnavailableError& e) {
        // The same error codes as the key store's, so callers can tell an etcd that is away from
        // one that refused.
        throw KeyStoreIoError(std::system_error(SharedStateUnavailable(), e.what()));
    } catch (const EtcdRequestError& e) {
        throw KeyStoreIoError(std::system_error(std::make_error_code(std::errc::io_error),
                                                std::string("etcd refused the heartbeat: ") + e.what()));
    }
}

}  // namespace quorvel
