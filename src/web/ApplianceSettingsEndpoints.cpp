/*
 * Maps the two routes that read and change the appliance's description. Both hand their key store
 * work to the blocking pool and resume when it is done, so the coroutine's own thread does not
 * wait on the store. A change compares each field with the stored one inside a single Modify call,
 * and the names of those that differ come back as one text, which becomes the detail of the audit
 * entry.
 */
#include "web/ApplianceSettingsEndpoints.h"

#include <boost/asio/awaitable.hpp>

#include "core/BlockingPool.h"
#include "federation/KeyStore.h"
#include "web/AuditRecorder.h"
#include "web/ApiRecords.h"
#include "web/HttpContext.h"
#include "web/RequestBinder.h"
#include "web/RouteTable.h"

namespace quorvel {

namespace {
namespace asio = boost::asio;
using Status = WebResponse::Status;

// Sets `field` to `value`; when that changes it, `name` joins the list of changed fields.
template <typename Value>
void Assign(Value& field, Value value, std::string_view name, std::string& changed) {
    if (field == value) return;
    field = std::move(value);
    // After a new name and a new website, `changed` reads "ApplianceName, Website".
    if (!changed.empty()) changed += ", ";
    changed += name;
}
}  // namespace

void ApplianceSettingsEndpoints::MapApplianceSettingsEndpoints(RouteTable& routes, const WebDependencies& dependencies) {
    KeyStore& keys = dependencies.Keys;
    BlockingPool& pool = dependencies.Pool;
    const AuditRecorder* audit = dependencies.Audit;

    routes.MapGet("/api/appliance/settings", {AccessRule::SignedIn},
                [&keys, &pool](HttpContext&) -> asio::awaitable<WebResponse> {
                    auto job = [&keys] { return ApplianceMetadataRecord::ToJson(keys.Read()->Document().Appliance); };
                    Json::Value settings = co_await pool.RunAsync(std::move(job));
                    co_return WebResponse::Json(Status::ok, settings);
                });

    routes.MapPost("/api/appliance/settings", {AccessRule::SignedIn},
                 [&keys, &pool, audit](HttpContext& context) -> asio::awaitable<WebResponse> {
                     auto body = context.Binder().Body<ApplianceMetadataRecord>(context.Message(), "settings");
                     if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
                     auto job = [&keys, settings = body.Value()] {
                         std::string changed;
                         // One transaction, so that no heartbeat or shard change in between is lost.
                         keys.Modify([&settings, &changed](KeyStoreEdit& edit) {
                             // Starts the list afresh, so that names are not doubled if the edit
                             // runs more than once.
                             changed.clear();
                             ApplianceMetadata& appliance = edit.Appliance();
                             Assign(appliance.ApplianceName, settings.ApplianceName, "ApplianceName", changed);
                             Assign(appliance.Description, settings.Description, "Description", changed);
                             Assign(appliance.Website, settings.Website, "Website", changed);
                             Assign(appliance.Discord, settings.Discord, "Discord", changed);
                             // Compared in normalized form, so another spelling that normalizes to
                             // the stored host does not count as a change.
                             Assign(appliance.PublicHost, NullableText(NormalizeHostOrIp(settings.PublicHost)), "PublicHost", changed);
                             Assign(appliance.PublishDirectory, settings.PublishDirectory, "PublishDirectory", changed);
                             // Stamped even when no field differed; the empty list then keeps the
                             // audit log free of an entry.
                             appliance.LastUpdatedUtc = UtcClock::Now();
                             return true;
                         });
                         return changed;
                     };
                     std::string changed = co_await pool.RunAsync(std::move(job));
                     // `audit` is null on a host without an audit log. `changed` is a named local
                     // because RecordAsync takes views, which must stay valid while it is awaited.
                     if (audit && !changed.empty()) co_await audit->RecordAsync(context, AuditKinds::SettingsChanged, changed);
                     co_return WebResponse::Empty(Status::ok);
                 });
}

}  // namespace quorvel
