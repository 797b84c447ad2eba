/*
 * Serves the shard administration routes: a cached list, a route that adds or updates a shard, and
 * four routes that each apply one key store change by shard id. Handlers are coroutines, and
 * whatever reads or writes the key store is packed into a job and awaited on the blocking pool. A
 * change is audited only after the store has reported success, and the answer goes out after the
 * audit entries. The list route shares one cache, which calls back into ListShards when its text
 * may be out of date.
 */
#include "web/ShardEndpoints.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <boost/asio/awaitable.hpp>

#include "core/BlockingPool.h"
#include "core/Console.h"
#include "core/Text.h"
#include "web/AuditRecorder.h"
#include "federation/FederationKeyManager.h"
#include "federation/HeartbeatAddressRule.h"
#include "federation/ShardEndpointRule.h"
#include "federation/ShardLoginBudget.h"
#include "web/HttpContext.h"
#include "web/RequestBinder.h"
#include "web/ShardListCache.h"
#include "web/RouteTable.h"

namespace quorvel {

namespace {

namespace asio = boost::asio;
using Status = WebResponse::Status;

// The absent case is tested first, so the dereference is reached only with a value. The add route
// relies on this check before it dereferences ShardId and ShardName.
bool IsMissing(const ApiText& text) { return !text || Text::IsNullOrWhiteSpace(*text); }

// Ordinal order of the UTF-16 forms, which differs from UTF-8 byte order
// above U+FFFF.
bool NameBefore(const ApiText& a, const ApiText& b) {
    // An absent name goes before a present one. Two absent names give false both ways, so they
    // count as equal, as the sort's ordering rules demand.
    if (!a || !b) return !a && b;
    // For example U+FF5E against U+1F600: as UTF-8 the first is smaller (EF before F0), but as
    // UTF-16 the second begins with the surrogate D83D, which is below FF5E, so U+1F600 comes
    // first here.
    return icu::UnicodeString::fromUTF8(*a).compare(icu::UnicodeString::fromUTF8(*b)) < 0;
}

std::string NotFound(const std::string& shardId) { return "Shard '" + shardId + "' not found."; }

// Revoke, restore, delete and allowing legacy frames: one key store change and its answer.
using ShardChange = bool (FederationKeyManager::*)(const std::string& shardId);

// How the audit log names a shard.
std::string Described(const std::string& shardId) { return "shard " + Console::QuotedName(shardId); }

// Builds the handler shared by the routes that change one shard by id. It captures the pool, store
// and recorder by reference or pointer and the audit kind as a view, so all of these must live as
// long as the route; only the verb is owned by the handler.
RouteHandler ChangeRoute(BlockingPool& pool, KeyStore& keys, const AuditRecorder* audit, ShardChange change,
                         std::string_view auditKind, std::string verb) {
    return [&pool, &keys, audit, change, auditKind, verb = std::move(verb)](HttpContext& context) -> asio::awaitable<WebResponse> {
        // An own copy in the coroutine frame, because the id is needed again after the awaits, for
        // the audit entry and the answer.
        std::string shardId(context.RouteValue("shardId"));
        // The member pointer selects the operation, and the manager is a temporary around the
        // shared store. The job holds its own copy of the id for the pool thread.
        auto job = [&keys, change, shardId] { return (FederationKeyManager(keys).*change)(shardId); };
        const bool found = co_await pool.RunAsync(std::move(job));
        // False from the change is answered as an unknown shard, before anything is audited.
        if (!found) co_return WebResponse::JsonText(Status::not_found, NotFound(shardId));
        if (audit) {
            const std::string detail = Described(shardId);
            co_await audit->RecordAsync(context, auditKind, detail);
        }
        OperationResponse answer{true, "Shard '" + shardId + "' " + verb + "."};
        co_return WebResponse::Json(Status::ok, answer.ToJson());
    };
}

// The budget the shard gets at the address it was last heard from; before
// its first heartbeat, at the address the operator entered.
ShardLoginBudget BudgetAt(const ShardCredential& shard) {
    // A missing live entry and a live entry without an address both end up as empty text, which
    // the next step treats as "not heard from yet".
    std::string text = shard.LiveEntry ? shard.LiveEntry->PublicIp.value_or(std::string()) : std::string();
    if (text.empty()) text = shard.PublicIp.value_or(std::string());
    boost::system::error_code error;
    // The overload with an error code does not throw on text that is no IP address. A host name or
    // an empty text therefore gives a budget without an address, and no name lookup is made.
    const auto address = boost::asio::ip::make_address(text, error);
    return ShardLoginBudget::For(shard, error ? std::nullopt : std::optional(address));
}

std::optional<uint32_t> LoginsPerMinuteOf(const CreateShardRequest& request) {
    if (!request.LoginsPerMinute) return std::nullopt;
    // The cast checks no range itself; it relies on the route having passed the value through
    // CheckSetting first.
    return static_cast<uint32_t>(*request.LoginsPerMinute);
}

// No former name means that the id was new. With former name Alpha, a request naming Beta is
// audited as ShardRenamed and one naming Alpha again as ShardUpdated.
std::string_view AddedKind(const AddShardResult& added, const std::string& name) {
    if (!added.FormerName) return AuditKinds::ShardCreated;
    return *added.FormerName == name ? AuditKinds::ShardUpdated : AuditKinds::ShardRenamed;
}

std::string AddedDetail(const AddShardResult& added, const CreateShardRequest& request) {
    std::string detail = Described(*request.ShardId) + " named " + Console::QuotedName(*request.ShardName);
    // The same comparison as in AddedKind, so the former name appears exactly when the entry is
    // recorded as a rename.
    if (added.FormerName && *added.FormerName != *request.ShardName) {
        detail += ", formerly " + Console::QuotedName(*added.FormerName);
    }
    return detail;
}

// An absent field stays absent instead of becoming an empty pin. The store and the audit text both
// take the address from here, so the log names the same normalised form that the store was given.
std::optional<std::string> PinOf(const CreateShardRequest& request) {
    if (!request.HeartbeatAddress) return std::nullopt;
    return HeartbeatAddressRule::Normalized(*request.HeartbeatAddress);
}

}  // namespace

std::vector<ShardDto> ShardEndpoints::ListShards(const FederationKeysDocument& document) {
    std::vector<ShardDto> list;
    list.reserve(document.Shards.size());
    // SendsLegacyFrames is true only for a shard that has sent a heartbeat and is not limited to
    // stamped frames, so a shard never heard from shows false. An absent pinned address is listed
    // as empty text.
    for (const auto& [id, shard] : document.Shards)
        list.push_back({.ShardId = id,
                        .ShardName = shard.ShardName,
                        .Enabled = shard.Enabled,
                        .LastHeartbeatUtc = shard.LastHeartbeatUtc,
                        .LastLoadPercent = shard.LastLoadPercent,
                        .EmulatorType = shard.EmulatorType,
                        .PublicIp = shard.PublicIp,
                        .LoginPort = shard.LoginPort,
                        .GamePort = shard.GamePort,
                        .Description = shard.Description,
                        .Website = shard.Website,
                        .Discord = shard.Discord,
                        .Era = shard.Era,
                        .Ruleset = shard.Ruleset,
                        .PublishDirectory = shard.PublishDirectory,
                        .LoginsPerMinute = shard.LoginsPerMinute,
                        .LoginBudget = BudgetAt(shard).Describe(),
                        .HeartbeatAddress = shard.HeartbeatAddress.value_or(std::string()),
                        .SendsLegacyFrames = shard.LastHeartbeatUtc.has_value() && !shard.StampedFramesOnly});
    // A stable sort, so shards with equal names keep their key store order and do not change
    // places between two answers.
    std::stable_sort(list.begin(), list.end(),
                     [](const ShardDto& a, const ShardDto& b) { return NameBefore(a.ShardName, b.ShardName); });
    return list;
}

// The references and pointers are taken out of `dependencies` here, and the handlers keep them
// after this call. The store, pool and recorder must therefore outlive the route table, but the
// `dependencies` object need not.
void ShardEndpoints::MapShardEndpoints(RouteTable& routes, const WebDependencies& dependencies) {
    KeyStore& keys = dependencies.Keys;
    BlockingPool& pool = dependencies.Pool;
    const AuditRecorder* audit = dependencies.Audit;

    // Shared ownership, because the handler and a running load job both hold the cache.
    auto cache = std::make_shared<ShardListCache>(keys);
    routes.MapGet("/api/shards", {AccessRule::SignedIn, RefusalStyle::Status}, [cache, &pool](HttpContext&) -> asio::awaitable<WebResponse> {
        // Asked directly, without the pool, since this look does not block; an unchanged list
        // costs no change of thread.
        std::shared_ptr<const std::string> list = cache->TryCurrent();
        if (!list) {
            // Requests that miss at the same time each load the list for themselves; no request
            // waits for another one's load.
            auto job = [cache] { return cache->Load(); };
            list = co_await pool.RunAsync(std::move(job));
        }
        // The shared pointer keeps this text alive even when another request puts a newer one in
        // the cache meanwhile.
        co_return WebResponse::Content(Status::ok, WebResponse::JsonContentType, *list);
    });

    // The checks run in order and the first refusal is the answer, so a refused request reaches
    // neither the store nor the audit log.
    routes.MapPost("/api/shards", {AccessRule::SignedIn}, [&keys, &pool, audit](HttpContext& context) -> asio::awaitable<WebResponse> {
        auto body = context.Binder().Body<CreateShardRequest>(context.Message(), "request");
        if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
        const CreateShardRequest& request = body.Value();
        if (IsMissing(request.ShardId)) co_return WebResponse::JsonText(Status::bad_request, "ShardId is required.");
        if (IsMissing(request.ShardName)) co_return WebResponse::JsonText(Status::bad_request, "ShardName is required.");
        if (auto refused = ShardEndpointRule::CheckPort("LoginPort", request.LoginPort))
            co_return WebResponse::JsonText(Status::bad_request, *refused);
        if (auto refused = ShardEndpointRule::CheckPort("GamePort", request.GamePort))
            co_return WebResponse::JsonText(Status::bad_request, *refused);
        if (auto refused = ShardLoginBudget::CheckSetting(request.LoginsPerMinute))
            co_return WebResponse::JsonText(Status::bad_request, *refused);
        if (request.HeartbeatAddress) {
            if (auto refused = HeartbeatAddressRule::CheckPinned(*request.HeartbeatAddress))
                co_return WebResponse::JsonText(Status::bad_request, *refused);
        }

        // The job works on its own copy of the request, while the original stays in the coroutine
        // for the audit texts and the answer. The dereferences rely on the IsMissing checks above.
        auto job = [&keys, request] {
            return FederationKeyManager(keys).AddOrRotateShard(ShardAuthorization{
                .ShardId = *request.ShardId,
                .ShardName = *request.ShardName,
                .Metadata = ShardMetadata{.Description = request.Description,
                                          .Website = request.Website,
                                          .Discord = request.Discord,
                                          .Era = request.Era,
                                          .Ruleset = request.Ruleset,
                                          .PublishDirectory = request.PublishDirectory,
                                          .EmulatorType = request.EmulatorType,
                                          .PublicIp = NormalizeHostOrIp(request.PublicIp),
                                          .LoginPort = request.LoginPort,
                                          .GamePort = request.GamePort,
                                          .LoginsPerMinute = LoginsPerMinuteOf(request),
                                          .HeartbeatAddress = PinOf(request)},
            });
        };
        AddShardResult added = co_await pool.RunAsync(std::move(job));
        // A refusal by the store comes back as a value with its own error text, and it is answered
        // as a bad request without an audit entry.
        if (!added.Added) co_return WebResponse::JsonText(Status::bad_request, added.Error);
        // One request can leave up to four entries, in this order: created, updated or renamed;
        // restored; login budget; pinned address.
        if (audit) {
            const std::string detail = AddedDetail(added, request);
            co_await audit->RecordAsync(context, AddedKind(added, *request.ShardName), detail);
            if (added.Restored) co_await audit->RecordAsync(context, AuditKinds::ShardRestored, Described(*request.ShardId));
            if (added.LoginBudgetChanged) {
                const std::string budget = Described(*request.ShardId) + " login budget: " +
                                           ShardLoginBudget::DescribeSetting(LoginsPerMinuteOf(request));
                co_await audit->RecordAsync(context, AuditKinds::ShardLoginBudgetChanged, budget);
            }
            // Recorded under the general ShardUpdated kind, so a rename that also changes the pin
            // leaves a ShardRenamed and a ShardUpdated entry.
            if (added.HeartbeatAddressChanged) {
                const std::string pinned = Described(*request.ShardId) + " " +
                                           HeartbeatAddressRule::PinDescription(*PinOf(request));
                co_await audit->RecordAsync(context, AuditKinds::ShardUpdated, pinned);
            }
        }
        // The audit texts above leave the secret out; this answer is where the route hands it to
        // the operator.
        CreateShardResponse answer{request.ShardId, request.ShardName, added.Secret};
        co_return WebResponse::Json(Status::ok, answer.ToJson());
    });

    // The verb completes the sentence of the answer, as in "Shard 'x' revoked.", so it has to read
    // well after the id.
    routes.MapPost("/api/shards/{shardId}/revoke", {AccessRule::SuperAdmin},
                 ChangeRoute(pool, keys, audit, &FederationKeyManager::RevokeShard, AuditKinds::ShardRevoked, "revoked"));
    // Uses the same audit kind as an add that brings a shard back, so both ways of restoring are
    // found under one kind.
    routes.MapPost("/api/shards/{shardId}/restore", {AccessRule::SignedIn},
                 ChangeRoute(pool, keys, audit, &FederationKeyManager::RestoreShard, AuditKinds::ShardRestored, "restored"));
    // Lets a captured legacy frame through again: only for a shard rolled back to an old bridge.
    routes.MapPost("/api/shards/{shardId}/allow-legacy-frames", {AccessRule::SuperAdmin},
                   ChangeRoute(pool, keys, audit, &FederationKeyManager::AllowLegacyFrames,
                               AuditKinds::ShardLegacyFramesAllowed, "may send legacy frames again"));
    routes.MapDelete("/api/shards/{shardId}", {AccessRule::SuperAdmin},
                   ChangeRoute(pool, keys, audit, &FederationKeyManager::DeleteShard, AuditKinds::ShardDeleted, "deleted"));
}

}  // namespace quorvel
