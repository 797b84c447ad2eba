#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/UtcTime.h"
#include "federation/FederationKeysDocument.h"

namespace quorvel {

// The README.md of a federation package: the fixed installation text first,
// then the shard owner's page for the package's bridge, then the time of
// generation.
class PackageReadme {
public:
    struct Facts {
        const std::string& ShardId;
        const ShardCredential& Shard;
        std::string_view TemplateGroup;  // the bridge the package holds
        std::string_view PublicHost;     // where the bridge sends its heartbeats
        int32_t RegistrationPort = 0;
        UtcTime Generated;
    };

    static std::string Text(const Facts& facts);
    // The installation text.
    static std::string Installation(const Facts& facts);
    // What the shard's owner opens, runs, sees and keeps private.
    static std::string OwnersPage(const Facts& facts);
};

}  // namespace quorvel
