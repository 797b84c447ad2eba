/*
 * Tests a compactor that trims etcd's history for several appliances, against a real member and
 * with each round started by hand. A round returns the revision it compacted to, or 0 when it
 * compacted nothing. The tests put changes between rounds and use their revisions as markers that
 * the result must fall between. Whether old history is really gone is asked of etcd itself through
 * etcdctl.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster/EtcdClient.h"
#include "cluster/EtcdCompactor.h"
#include "cluster/EtcdTestMember.h"

namespace quorvel {
namespace {

using testing::EtcdTestMember;

// Each case its own member: a compaction is the whole store's.
class EtcdCompactorTest : public ::testing::Test {
protected:
    // One appliance: its client and its compactor of the shared key.
    struct Compacting {
        explicit Compacting(const EtcdTestMember& member)
            : Etcd(member.Settings()),
              Compactor(Etcd, "/test/compaction", std::chrono::milliseconds(1000), [this] { return Holds.load(); }) {}
        int64_t Round() { return boost::asio::co_spawn(Etcd.Executor(), Compactor.RoundAsync(), boost::asio::use_future).get(); }
        // Declared before Compactor, which asks it through the lambda; tests flip it between
        // rounds to give or take the turn. Etcd has to come before Compactor too, as the compactor
        // is built on it.
        std::atomic<bool> Holds{true};
        EtcdClient Etcd;
        EtcdCompactor Compactor;
    };

    // Whether etcd has dropped the history at `revision` (one it has reached).
    bool Compacted(int64_t revision) const {
        // The probe key need not exist: etcdctl exits 0 for an absent key and non-zero for a
        // compacted revision, so the exit status answers.
        const std::string read = "ETCDCTL_API=3 etcdctl --endpoints=" + member_.Endpoint() + " get --rev=" +
                                 std::to_string(revision) + " /test/probe >/dev/null 2>&1";
        return std::system(read.c_str()) != 0;
    }
    int64_t Change() { return one_.Etcd.Put({"/test/data", std::to_string(++changes_)}); }

    EtcdTestMember member_;
    Compacting one_{member_};
    int changes_ = 0;
};

TEST_F(EtcdCompactorTest, EachRoundCompactsToTheRevisionTheRoundBeforeSaw) {
    const int64_t before = Change();
    EXPECT_EQ(one_.Round(), 0) << "the first round has nothing older to compact to";
    const int64_t during = Change();
    const int64_t second = one_.Round();
    EXPECT_GT(second, before);
    // Between the two changes there has to be a revision that the first round made itself: with
    // the changes at 5 and 7, the result is 6.
    EXPECT_LT(second, during) << "the round before opened before this change";
    EXPECT_TRUE(Compacted(before));
    // etcd drops what is older than the compacted revision, while a read at that very revision
    // still works.
    EXPECT_FALSE(Compacted(second));
    EXPECT_FALSE(Compacted(during));

    const int64_t later = Change();
    const int64_t third = one_.Round();
    EXPECT_GT(third, during);
    EXPECT_LT(third, later);
    EXPECT_TRUE(Compacted(during));
    EXPECT_FALSE(Compacted(later));
}

TEST_F(EtcdCompactorTest, TwoAppliancesThatBothBelieveTheTurnTheirsCompactOnceARound) {
    Compacting two(member_);
    std::vector<int64_t> ones, twos;
    for (int round = 0; round < 4; ++round) {
        Change();
        ones.push_back(one_.Round());
        Change();
        twos.push_back(two.Round());
    }
    EXPECT_EQ(twos, std::vector<int64_t>(4, 0)) << "each of its rounds found the other's opened since it looked";
    ASSERT_EQ(ones.size(), 4u);
    EXPECT_EQ(ones[0], 0);
    for (std::size_t i = 1; i < ones.size(); ++i) EXPECT_GT(ones[i], ones[i - 1]) << i;

    // The one left takes over from where it last looked.
    one_.Holds = false;
    const int64_t seen = Change();
    EXPECT_EQ(one_.Round(), 0);
    const int64_t taken = two.Round();
    EXPECT_GT(taken, ones.back());
    EXPECT_LT(taken, seen);
}

TEST_F(EtcdCompactorTest, WithoutTheTurnNothingIsCompactedAndTheTurnRegainedStartsAfresh) {
    one_.Round();
    const int64_t kept = Change();
    one_.Holds = false;
    EXPECT_EQ(one_.Round(), 0);
    EXPECT_EQ(one_.Round(), 0);
    EXPECT_FALSE(Compacted(kept));
    one_.Holds = true;
    EXPECT_EQ(one_.Round(), 0) << "what it saw before it lost the turn is no base";
    Change();
    EXPECT_GT(one_.Round(), kept);
    EXPECT_TRUE(Compacted(kept));
}

TEST_F(EtcdCompactorTest, HistoryCompactedFurtherByAnotherIsNoError) {
    one_.Round();
    const int64_t further = Change();
    // Puts the store's compaction ahead of what the first round saw, so the next round asks for a
    // revision that etcd refuses as already compacted.
    one_.Etcd.Compact(further);
    EXPECT_NO_THROW(EXPECT_GT(one_.Round(), 0));
    EXPECT_TRUE(Compacted(further - 1));
}

}  // namespace
}  // namespace quorvel
