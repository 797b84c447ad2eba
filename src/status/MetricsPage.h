#pragma once

#include <string>

#include "status/ApplianceStatus.h"

namespace quorvel {

// The answer to GET /metrics: the status in the Prometheus text format.
class MetricsPage {
public:
    static std::string Render(const ApplianceStatus::Snapshot& status);
};

}  // namespace quorvel
