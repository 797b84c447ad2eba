#pragma once

#include "web/LoginThrottle.h"

namespace quorvel {

class WebServer;

// GET /api/auth/status, GET /api/me, POST /api/setup, POST /api/login, GET /logout.
namespace AuthEndpoints {

void MapAuthEndpoints(WebServer& host, LoginThrottle::Settings throttle);

}  // namespace AuthEndpoints

}  // namespace quorvel
