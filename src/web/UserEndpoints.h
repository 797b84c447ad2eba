#pragma once

#include "accounts/AccountInputRules.h"
#include "web/WebDependencies.h"

namespace quorvel {

class RouteTable;

// The account routes under /api/users, each for "SuperAdmin" sessions only.
namespace UserEndpoints {

void MapUserEndpoints(RouteTable& routes, const WebDependencies& dependencies, AccountInputRules inputs);

}  // namespace UserEndpoints

}  // namespace quorvel
