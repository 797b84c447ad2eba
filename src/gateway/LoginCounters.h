#pragma once

#include "core/LatencyHistogram.h"
#include "core/StripedCounter.h"

namespace quorvel {

// The gateway's totals since start, bumped by every login on every I/O thread.
struct LoginCounters {
    StripedCounter Started;     // a well-formed login request arrived
    StripedCounter Completed;   // the player was handed to the shard of their choice
    StripedCounter AllRefused;  // shards were asked and none accepted
    // From the login request to the appliance's answer (the merged list or the denial).
    LatencyHistogram Durations;
};

}  // namespace quorvel
