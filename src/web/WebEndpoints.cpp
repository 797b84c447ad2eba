#include "web/WebEndpoints.h"

#include "web/ApplianceSettingsEndpoints.h"
#include "web/AuthEndpoints.h"
#include "web/PackageEndpoints.h"
#include "web/PageEndpoints.h"
#include "web/ShardEndpoints.h"
#include "web/UserEndpoints.h"

namespace quorvel {

RouteTable WebEndpoints::MapAllEndpoints(const ProxyConfig& config, IPackageGenerationService& packages,
                                         const std::filesystem::path& protectedRoot, LoginThrottle::Settings throttle) {
    RouteTable routes;
    PageEndpoints::MapPageEndpoints(routes, protectedRoot);
    AuthEndpoints::MapAuthEndpoints(routes, throttle);
    UserEndpoints::MapUserEndpoints(routes);
    ShardEndpoints::MapShardEndpoints(routes, config);
    ApplianceSettingsEndpoints::MapApplianceSettingsEndpoints(routes, config);
    PackageEndpoints::MapPackageEndpoints(routes, config, packages);
    return routes;
}

}  // namespace quorvel
