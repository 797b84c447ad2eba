#include "web/ApplianceSettingsEndpoints.h"

#include <boost/asio/awaitable.hpp>

#include "core/BlockingPool.h"
#include "federation/KeyStore.h"
#include "web/ApiRecords.h"
#include "web/HttpContext.h"
#include "web/RequestBinder.h"
#include "web/RouteTable.h"

namespace quorvel {

namespace {
namespace asio = boost::asio;
using Status = WebResponse::Status;
}  // namespace

void ApplianceSettingsEndpoints::MapApplianceSettingsEndpoints(RouteTable& routes, const WebDependencies& dependencies) {
    KeyStore& keys = dependencies.Keys;
    BlockingPool& pool = dependencies.Pool;

    routes.MapGet("/api/appliance/settings", {AccessRule::SignedIn},
                [&keys, &pool](HttpContext&) -> asio::awaitable<WebResponse> {
                    auto job = [&keys] { return ApplianceMetadataRecord::ToJson(keys.Read()->Document().Appliance); };
                    Json::Value settings = co_await pool.RunAsync(std::move(job));
                    co_return WebResponse::Json(Status::ok, settings);
                });

    routes.MapPost("/api/appliance/settings", {AccessRule::SignedIn},
                 [&keys, &pool](HttpContext& context) -> asio::awaitable<WebResponse> {
                     auto body = context.Binder().Body<ApplianceMetadataRecord>(context.Message(), "settings");
                     if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
                     auto job = [&keys, settings = body.Value()] {
                         // One transaction, so that no heartbeat or shard change in between is lost.
                         keys.Modify([&settings](KeyStoreEdit& edit) {
                             ApplianceMetadata& appliance = edit.Appliance();
                             appliance.ApplianceName = settings.ApplianceName;
                             appliance.Description = settings.Description;
                             appliance.Website = settings.Website;
                             appliance.Discord = settings.Discord;
                             appliance.PublicHost = NormalizeHostOrIp(settings.PublicHost);
                             appliance.PublishDirectory = settings.PublishDirectory;
                             appliance.LastUpdatedUtc = UtcClock::Now();
                             return true;
                         });
                     };
                     co_await pool.RunAsync(std::move(job));
                     co_return WebResponse::Empty(Status::ok);
                 });
}

}  // namespace quorvel
