#pragma once

#include <optional>
#include <string_view>

#include "accounts/AuditTrail.h"
#include "core/Json.h"
#include "web/WebDependencies.h"

namespace quorvel {

class RouteTable;

// GET /api/audit: the audit log for SuperAdmins, newest first, a page at a
// time, filtered by actor and kind. Mapped only when the host has a log.
class AuditEndpoints {
public:
    static void MapAuditEndpoints(RouteTable& routes, const WebDependencies& dependencies);

    // The query of a request target ("/api/audit?page=2&kind=sign-in"); none when a number in it is not one.
    static std::optional<AuditQuery> ParseQuery(std::string_view target);
    static Json::Value PageJson(const AuditPage& page, const AuditQuery& query);

    static constexpr int64_t DefaultPageSize = 50;
    static constexpr int64_t LargestPageSize = 500;
};

}  // namespace quorvel
