#pragma once

namespace quorvel {

class RouteTable;

// The account routes under /api/users, each for "SuperAdmin" sessions only.
namespace UserEndpoints {

void MapUserEndpoints(RouteTable& routes);

}  // namespace UserEndpoints

}  // namespace quorvel
