#pragma once

#include "web/WebDependencies.h"

namespace quorvel {

class RouteTable;

// The account routes under /api/users, each for "SuperAdmin" sessions only.
namespace UserEndpoints {

void MapUserEndpoints(RouteTable& routes, const WebDependencies& dependencies);

}  // namespace UserEndpoints

}  // namespace quorvel
