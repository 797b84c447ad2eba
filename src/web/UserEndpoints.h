#pragma once

namespace quorvel {

class WebServer;

// The account routes under /api/users, each for "SuperAdmin" sessions only.
namespace UserEndpoints {

void MapUserEndpoints(WebServer& host);

}  // namespace UserEndpoints

}  // namespace quorvel
