#pragma once

#include <filesystem>
#include <string_view>

#include "web/WebDependencies.h"

namespace quorvel {

class RouteTable;

// GET "/" (to setup, the dashboard or sign-in), GET "/dashboard" for
// signed-in visitors and GET "/audit" for SuperAdmins: the pages of the
// protected root.
class PageEndpoints {
public:
    // Prints the "Protected Root: " and "Dashboard Exists: " lines for `protectedRoot`.
    static void MapPageEndpoints(RouteTable& routes, const WebDependencies& dependencies,
                                 const std::filesystem::path& protectedRoot);

    static constexpr std::string_view SetupPath = "/setup.html";
    static constexpr std::string_view DashboardPath = "/dashboard";
    static constexpr std::string_view AuditPath = "/audit";
};

}  // namespace quorvel
