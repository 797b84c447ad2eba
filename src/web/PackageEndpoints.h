#pragma once

#include <string>
#include <string_view>

namespace quorvel {

class RouteTable;
struct WebDependencies;

// The download of a shard's federation package: the generator's refusals
// are 400 with their message; any other failure is the host's 500.
class PackageEndpoints {
public:
    static void MapPackageEndpoints(RouteTable& routes, const WebDependencies& dependencies);

    // attachment; filename="<printable ASCII, quotes and backslashes as _>"; filename*=UTF-8''<percent-encoded>
    static std::string ContentDisposition(std::string_view fileName);
};

}  // namespace quorvel
