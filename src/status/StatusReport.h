#pragma once

#include "core/Json.h"
#include "core/UtcTime.h"
#include "status/ApplianceStatus.h"

namespace quorvel {

// The answer to GET /api/status: what the dashboard's status strip shows.
class StatusReport {
public:
    static const char* Version();
    static Json::Value ToJson(const ApplianceStatus::Snapshot& status, UtcTime startedUtc);
};

}  // namespace quorvel
