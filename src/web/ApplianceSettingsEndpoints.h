#pragma once

namespace quorvel {

class WebServer;
class KeyStore;

// The appliance's own description in the key store: shown and changed.
class ApplianceSettingsEndpoints {
public:
    static void MapApplianceSettingsEndpoints(WebServer& host, KeyStore& keys);
};

}  // namespace quorvel
