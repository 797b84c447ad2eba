#pragma once

#include "web/WebDependencies.h"

namespace quorvel {

class RouteTable;

// The appliance's own description in the key store: shown and changed.
class ApplianceSettingsEndpoints {
public:
    static void MapApplianceSettingsEndpoints(RouteTable& routes, const WebDependencies& dependencies);
};

}  // namespace quorvel
