#pragma once

#include <filesystem>
#include <string_view>

#include "web/WebDependencies.h"

namespace quorvel {

class RouteTable;

// GET "/" (to setup, the dashboard or sign-in) and GET "/dashboard", the one
// page of the protected root, for signed-in visitors only.
class PageEndpoints {
public:
    // Prints the "Protected Root: " and "Dashboard Exists: " lines for `protectedRoot`.
    static void MapPageEndpoints(RouteTable& routes, const WebDependencies& dependencies,
                                 const std::filesystem::path& protectedRoot);

    static constexpr std::string_view SetupPath = "/setup.html";
    static constexpr std::string_view DashboardPath = "/dashboard";
};

}  // namespace quorvel
