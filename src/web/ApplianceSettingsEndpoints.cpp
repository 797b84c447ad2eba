#include "web/ApplianceSettingsEndpoints.h"

#include <boost/asio/awaitable.hpp>

#include "core/BlockingPool.h"
#include "federation/FederationKeyManager.h"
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
    const std::string path = dependencies.FederationKeysFile;
    BlockingPool& pool = dependencies.Pool;

    routes.MapGet("/api/appliance/settings", {AccessRule::SignedIn},
                [path, &pool](HttpContext&) -> asio::awaitable<WebResponse> {
                    auto job = [path] { return ApplianceMetadataRecord::ToJson(FederationKeyManager::Load(path).Appliance); };
                    Json::Value settings = co_await pool.RunAsync(std::move(job));
                    co_return WebResponse::Json(Status::ok, settings);
                });

    routes.MapPost("/api/appliance/settings", {AccessRule::SignedIn},
                 [path, &pool](HttpContext& context) -> asio::awaitable<WebResponse> {
                     auto body = context.Binder().Body<ApplianceMetadataRecord>(context.Message(), "settings");
                     if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
                     auto job = [path, settings = body.Value()] {
                         // Under the store's lock from load to save, so that no heartbeat or
                         // shard change in between is lost.
                         FederationKeyManager::Update(path, [&settings](FederationKeysDocument& document) {
                             ApplianceMetadata& appliance = document.Appliance;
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
