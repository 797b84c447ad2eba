#pragma once

#include <filesystem>
#include <optional>

namespace quorvel {

// How many CPUs this process can keep busy: those its affinity mask allows,
// fewer where a cgroup CPU quota is set on its cgroup or on one above it
// (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us). A quota
// of 1.5 CPUs counts as 2. Never less than 1.
class UsableCpus {
public:
    static unsigned Count();
    // From a given affinity count and cgroup files: the process's
    // membership list (/proc/self/cgroup) and the cgroup mount (/sys/fs/cgroup).
    static unsigned Count(unsigned affinityCpus, const std::filesystem::path& membership,
                          const std::filesystem::path& cgroupRoot);

    // The CPUs in the calling thread's affinity mask.
    static unsigned AffinityCpus();
    // The tightest quota in CPUs, rounded up; none where no quota is set.
    static std::optional<unsigned> QuotaCpus(const std::filesystem::path& membership,
                                             const std::filesystem::path& cgroupRoot);
};

}  // namespace quorvel
