#pragma once

#include <filesystem>

#include "web/LoginThrottle.h"
#include "web/RouteTable.h"

namespace quorvel {

class IPackageGenerationService;
struct ProxyConfig;

// The complete route table of the appliance, each route with its policy.
class WebEndpoints {
public:
    static RouteTable MapAllEndpoints(const ProxyConfig& config, IPackageGenerationService& packages,
                                      const std::filesystem::path& protectedRoot, LoginThrottle::Settings throttle);
};

}  // namespace quorvel
