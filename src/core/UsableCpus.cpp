/*
 * Works out a CPU count as the smaller of two figures: the CPUs in the affinity mask and the CPU
 * time granted by cgroup quotas. For the second, each entry of the membership list is matched to a
 * directory under the cgroup mount, and the quotas from there up to the mount's root are reduced
 * to the tightest. A quota that is absent, unlimited or unreadable counts as no limit, so the
 * affinity count then stands.
 */
#include "core/UsableCpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

namespace {

namespace fs = std::filesystem;

struct Membership {
    std::string Controllers;  // empty for the v2 hierarchy
    std::string Path;
};

std::vector<Membership> ReadMemberships(const fs::path& file) {
    std::vector<Membership> memberships;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Lines read "id:controllers:path". Only the first two colons separate, so a path may
        // contain more; "0::/app" gives no controllers and the path "/app". A file that cannot be
        // opened gives an empty list.
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        memberships.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return memberships;
}

bool NamesCpuController(const std::string& controllers) {
    std::stringstream list(controllers);
    std::string name;
    while (std::getline(list, name, ',')) {
        // Compares whole names, so that "cpuset" and "cpuacct" do not pass for "cpu".
        if (name == "cpu") return true;
    }
    return false;
}

std::optional<double> Ratio(double quota, double period) {
    // Turns the v1 value -1 into no limit and keeps a zero period out of the division.
    if (quota <= 0 || period <= 0) return std::nullopt;
    return quota / period;
}

// "max 100000" (no limit) or "150000 100000".
std::optional<double> ReadV2Quota(const fs::path& directory) {
    std::ifstream in(directory / "cpu.max");
    std::string quota;
    double period = 0;
    // The quota is read as a word because "max" would fail as a number.
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    try {
        return Ratio(std::stod(quota), period);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// cpu.cfs_quota_us is -1 where no limit is set.
std::optional<double> ReadV1Quota(const fs::path& directory) {
    std::ifstream quotaFile(directory / "cpu.cfs_quota_us");
    std::ifstream periodFile(directory / "cpu.cfs_period_us");
    double quota = 0, period = 0;
    if (!(quotaFile >> quota) || !(periodFile >> period)) return std::nullopt;
    return Ratio(quota, period);
}

// No value means no limit, so the other side wins; two empty sides stay empty.
std::optional<double> Tighter(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The tightest quota from the process's own cgroup up to the mount's root. A
// path that is not under this mount (a container that sees the host's
// paths) leaves only the root to read.
template <typename ReadQuota>
std::optional<double> TightestOnTheWayUp(const fs::path& mount, const std::string& path, ReadQuota read) {
    // Joining an absolute path would discard the mount, hence relative_path: "/app/web" under
    // /sys/fs/cgroup is read at app/web, then app, then the root.
    fs::path directory = (mount / fs::path(path).relative_path()).lexically_normal();
    std::error_code ignored;
    if (!fs::is_directory(directory, ignored)) directory = mount;
    std::optional<double> tightest;
    for (;;) {
        tightest = Tighter(tightest, read(directory));
        // The comparison is textual, which is why callers pass a normalized mount. The other two
        // tests end the walk at the file system's root if ".." in the path led out of the mount.
        if (directory == mount || !directory.has_relative_path() || directory == directory.parent_path()) break;
        directory = directory.parent_path();
    }
    return tightest;
}

std::optional<double> QuotaOf(const Membership& membership, const fs::path& cgroupRoot) {
    if (membership.Controllers.empty()) {
        return TightestOnTheWayUp(cgroupRoot.lexically_normal(), membership.Path, ReadV2Quota);
    }
    if (!NamesCpuController(membership.Controllers)) return std::nullopt;
    // The v1 cpu controller is mounted under its list of names ("cpu,cpuacct"), often linked as "cpu".
    for (const fs::path& mount : {cgroupRoot / membership.Controllers, cgroupRoot / "cpu"}) {
        std::error_code ignored;
        if (fs::is_directory(mount, ignored)) {
            // The first directory that exists decides, even when it holds no quota.
            return TightestOnTheWayUp(mount.lexically_normal(), membership.Path, ReadV1Quota);
        }
    }
    return std::nullopt;
}

}  // namespace

unsigned UsableCpus::Count() { return Count(AffinityCpus(), "/proc/self/cgroup", "/sys/fs/cgroup"); }

unsigned UsableCpus::Count(unsigned affinityCpus, const fs::path& membership, const fs::path& cgroupRoot) {
    unsigned count = std::max(1u, affinityCpus);
    if (auto quota = QuotaCpus(membership, cgroupRoot)) count = std::min(count, *quota);
    return count;
}

unsigned UsableCpus::AffinityCpus() {
    // The mask may be wider than a cpu_set_t on machines with very many CPUs.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return static_cast<unsigned>(std::max(1, count));
        // EINVAL means the kernel's mask did not fit, so the next round doubles the size; a larger
        // set would not cure another error.
        if (errno != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<unsigned> UsableCpus::QuotaCpus(const fs::path& membership, const fs::path& cgroupRoot) {
    std::optional<double> tightest;
    for (const auto& entry : ReadMemberships(membership)) tightest = Tighter(tightest, QuotaOf(entry, cgroupRoot));
    if (!tightest) return std::nullopt;
    // The small subtraction keeps a ratio that rounding left a hair above a whole number from
    // gaining a CPU: 1.5 gives 2, 2.0 stays 2, and 0.5 gives 1.
    return std::max(1u, static_cast<unsigned>(std::ceil(*tightest - 1e-9)));
}

}  // namespace quorvel
