/*
 * Checks how many CPUs the program counts as usable, from cgroup quotas and from the thread's
 * affinity mask. The quota tests write a fake membership file and cgroup tree into a temporary
 * directory and pass both paths in, so the machine's own limits play no part. The last test
 * instead uses the real scheduler calls and narrows the mask of a helper thread. It therefore
 * adapts to however many CPUs the test process may use.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/IoContextPool.h"
#include "core/UsableCpus.h"
#include "support/TempDirectory.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDirectory;

struct CgroupFile {
    std::string Path;  // below the cgroup mount
    std::string Content;
};

// One row of the table: the membership text and cgroup files to lay out, and the CPU count
// expected from them. An empty Quota means that no limit applies, which is different from a limit
// of one CPU.
struct QuotaCase {
    const char* Name;
    std::string Membership;  // the /proc/self/cgroup text
    std::vector<CgroupFile> Files;
    std::optional<unsigned> Quota;
};

// A fake /proc/self/cgroup and /sys/fs/cgroup.
class FakeCgroups {
public:
    explicit FakeCgroups(const QuotaCase& c) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(dir_.File("cgroup")) << c.Membership;
        for (const auto& file : c.Files) {
            fs::path path = Root() / file.Path;
            // Paths may be nested, and an ofstream does not create directories. With no files
            // listed, the root directory itself is not created, as in the NoMembership row.
            fs::create_directories(path.parent_path());
            std::ofstream(path) << file.Content;
        }
    }
    fs::path Membership() const { return dir_.Path() / "cgroup"; }
    fs::path Root() const { return dir_.Path() / "sys-fs-cgroup"; }

private:
    TempDirectory dir_;
};

// The quota is the allowed time divided by the period, rounded up: 150000 / 100000 = 1.5 gives 2,
// and 20000 / 100000 = 0.2 gives 1. Where several levels or both cgroup versions set a limit, the
// smallest counts: the hybrid row has 600000 / 100000 = 6 and 200000 / 100000 = 2, so 2 is
// expected.
const QuotaCase QuotaCases[] = {
    {"V2NoLimit", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, std::nullopt},
    {"V2FractionRoundsUp", "0::/app\n", {{"app/cpu.max", "150000 100000\n"}}, 2u},
    {"V2BelowOneIsOne", "0::/app\n", {{"app/cpu.max", "20000 100000\n"}}, 1u},
    {"V2ParentLimitsChild", "0::/slice/app\n",
     {{"slice/cpu.max", "300000 100000\n"}, {"slice/app/cpu.max", "max 100000\n"}}, 3u},
    {"V2TightestOfTheWayUp", "0::/slice/app\n",
     {{"slice/cpu.max", "800000 100000\n"}, {"slice/app/cpu.max", "400000 100000\n"}}, 4u},
    {"V2PathNotUnderThisMountReadsTheRoot", "0::/host/only/path\n", {{"cpu.max", "200000 100000\n"}}, 2u},
    {"V2Malformed", "0::/app\n", {{"app/cpu.max", "lots\n"}}, std::nullopt},
    {"V1Quota", "5:cpuacct,cpu:/docker/x\n2:memory:/docker/x\n",
     {{"cpuacct,cpu/docker/x/cpu.cfs_quota_us", "250000\n"}, {"cpuacct,cpu/docker/x/cpu.cfs_period_us", "100000\n"}},
     3u},
    {"V1NoLimitIsMinusOne", "4:cpu,cpuacct:/\n",
     {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
    {"V1MountedAsCpu", "4:cpu:/a\n", {{"cpu/a/cpu.cfs_quota_us", "100000\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}},
     1u},
    {"V1OtherControllersOnly", "3:memory:/a\n", {{"memory/a/cpu.cfs_quota_us", "100000\n"}}, std::nullopt},
    {"HybridTakesTheTighter", "4:cpu,cpuacct:/a\n0::/a\n",
     {{"cpu,cpuacct/a/cpu.cfs_quota_us", "600000\n"}, {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
      {"a/cpu.max", "200000 100000\n"}},
     2u},
    {"NoMembership", "", {}, std::nullopt},
};

class UsableCpusQuotaTest : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(UsableCpusQuotaTest, QuotaFromTheCgroupFiles) {
    FakeCgroups cgroups(GetParam());
    EXPECT_EQ(UsableCpus::QuotaCpus(cgroups.Membership(), cgroups.Root()), GetParam().Quota);
}

// GoogleTest builds test names from these strings, so each Name must be unique and hold no spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(Layouts, UsableCpusQuotaTest, ::testing::ValuesIn(QuotaCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(UsableCpusTest, TheCountIsTheAffinityCappedByTheQuota) {
    FakeCgroups limited({"", "0::/app\n", {{"app/cpu.max", "250000 100000\n"}}, {}});
    // 250000 / 100000 = 2.5 rounds up to 3, which caps the 8 CPUs; in the next check the affinity
    // of 2 is already the smaller number.
    EXPECT_EQ(UsableCpus::Count(8, limited.Membership(), limited.Root()), 3u);
    EXPECT_EQ(UsableCpus::Count(2, limited.Membership(), limited.Root()), 2u);
    FakeCgroups unlimited({"", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, {}});
    EXPECT_EQ(UsableCpus::Count(6, unlimited.Membership(), unlimited.Root()), 6u);
    // Even an affinity count of 0 must give 1, so that a caller sizing a thread pool gets at least
    // one thread.
    EXPECT_EQ(UsableCpus::Count(0, unlimited.Membership(), unlimited.Root()), 1u);
}

// As under taskset: a narrower mask is what counts, not the machine's cores.
TEST(UsableCpusTest, TheAffinityMaskOfTheCallingThreadIsCounted) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    EXPECT_EQ(UsableCpus::AffinityCpus(), cpus.size());
    for (size_t wanted : {size_t{1}, size_t{2}}) {
        // A machine or container that allows one CPU cannot run the two-CPU round.
        if (wanted > cpus.size()) continue;
        unsigned seen = 0, defaultThreads = 0;
        // With pid 0 the mask is set for the calling thread alone, so the narrowing ends with this
        // helper thread and the test thread keeps its own mask.
        std::thread pinned([&] {
            cpu_set_t narrow;
            CPU_ZERO(&narrow);
            for (size_t i = 0; i < wanted; ++i) CPU_SET(cpus[i], &narrow);
            // On failure seen stays 0, so the comparison with wanted below fails rather than
            // passing unnoticed.
            if (sched_setaffinity(0, sizeof narrow, &narrow) != 0) return;
            seen = UsableCpus::AffinityCpus();
            defaultThreads = static_cast<unsigned>(IoContextPool::DefaultThreads());
        });
        // The join must come before seen and defaultThreads are read, since the helper thread
        // writes them without a lock.
        pinned.join();
        EXPECT_EQ(seen, wanted);
        EXPECT_LE(defaultThreads, wanted);
        EXPECT_GE(defaultThreads, 1u);
    }
}

}  // namespace
}  // namespace quorvel
