#pragma once

#include <string>

#include "status/ApplianceStatus.h"

namespace quorvel {

// The answer to GET /healthz: healthy while every listener listens and the
// key store can be read; otherwise a JSON body names what is not.
class HealthPage {
public:
    struct Answer {
        bool Healthy = false;
        std::string Json;
    };
    static Answer Check(const ApplianceStatus::Snapshot& status);
};

}  // namespace quorvel
