#pragma once

namespace quorvel {

class WebServer;
struct ProxyConfig;

// The appliance's own description in the key store: shown and changed.
class ApplianceSettingsEndpoints {
public:
    static void MapApplianceSettingsEndpoints(WebServer& host, const ProxyConfig& config);
};

}  // namespace quorvel
