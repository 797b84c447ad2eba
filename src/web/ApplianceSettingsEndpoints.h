#pragma once

namespace quorvel {

class RouteTable;
struct ProxyConfig;

// The appliance's own description in the key store: shown and changed.
class ApplianceSettingsEndpoints {
public:
    static void MapApplianceSettingsEndpoints(RouteTable& routes, const ProxyConfig& config);
};

}  // namespace quorvel
