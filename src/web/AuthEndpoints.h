#pragma once

#include "web/AccountRouteSettings.h"
#include "web/WebDependencies.h"

namespace quorvel {

class RouteTable;

// GET /api/auth/status, GET /api/me, POST /api/setup, POST /api/login, GET /logout.
namespace AuthEndpoints {

void MapAuthEndpoints(RouteTable& routes, const WebDependencies& dependencies, const AccountRouteSettings& settings);

}  // namespace AuthEndpoints

}  // namespace quorvel
