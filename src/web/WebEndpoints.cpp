/*
 * Builds the route table that the web host dispatches from. One empty table is passed through the
 * route groups in turn; each adds its own routes and takes what its handlers need from the
 * dependencies.
 */
#include "web/WebEndpoints.h"

#include "web/ApplianceSettingsEndpoints.h"
#include "web/AuditEndpoints.h"
#include "web/AuthEndpoints.h"
#include "web/PackageEndpoints.h"
#include "web/PageEndpoints.h"
#include "web/ShardEndpoints.h"
#include "web/StatusEndpoints.h"
#include "web/UserEndpoints.h"

namespace quorvel {

RouteTable WebEndpoints::MapAllEndpoints(const WebDependencies& dependencies,
                                         const std::filesystem::path& protectedRoot,
                                         const AccountRouteSettings& accounts) {
    RouteTable routes;
    PageEndpoints::MapPageEndpoints(routes, dependencies, protectedRoot);
    AuthEndpoints::MapAuthEndpoints(routes, dependencies, accounts);
    // The user routes need only the input rules out of the account settings, while AuthEndpoints
    // gets the settings whole.
    UserEndpoints::MapUserEndpoints(routes, dependencies, accounts.Inputs);
    ShardEndpoints::MapShardEndpoints(routes, dependencies);
    ApplianceSettingsEndpoints::MapApplianceSettingsEndpoints(routes, dependencies);
    PackageEndpoints::MapPackageEndpoints(routes, dependencies);
    StatusEndpoints::MapStatusEndpoints(routes, dependencies);
    AuditEndpoints::MapAuditEndpoints(routes, dependencies);
    return routes;
}

}  // namespace quorvel
