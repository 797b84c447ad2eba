/*
 * Exercises a watch that starts from a revision etcd has already compacted away, against a real
 * etcd member. The watch reports through handlers that write into a log, and the test waits on
 * that log between its steps, since it does not control when reports come. The order of the logged
 * lines is what counts in the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/EtcdClient.h"
#include "cluster/EtcdPrefixWatch.h"
#include "cluster/EtcdTestMember.h"

namespace quorvel {
namespace {

// What a watch handed its owner, in order: "missed <revision>" or "<key>=<value>".
class WatchLog {
public:
    // The handlers keep a pointer to this log, so it must outlive the watch; the test declares it
    // first, which destroys it last.
    EtcdPrefixWatch::Handlers Handlers() {
        return {.Changed =
                    [this](const EtcdWatchBatch& batch) {
                        for (const auto& event : batch.Events) Add(event.Kv.Key + "=" + event.Kv.Value);
                    },
                .Missed = [this](int64_t revision) { Add("missed " + std::to_string(revision)); },
                .Running = {}};
    }
    // Waits, within a generous bound, until `told` has been told.
    bool WaitFor(const std::string& told) {
        std::unique_lock lock(mutex_);
        // The whole log is searched under the lock, so a line told before the wait began counts
        // too.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(told_.begin(), told_.end(), told) != told_.end();
        });
    }
    std::vector<std::string> Told() {
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        told_.push_back(std::move(line));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> told_;
};

TEST(EtcdPrefixWatchTest, AWatchResumingBehindACompactionAsksForAFreshReadAndGoesOnFromWhatIsLeft) {
    testing::EtcdTestMember member;
    EtcdClient etcd(member.Settings());
    const int64_t first = etcd.Put({"/w/a", "1"});
    const int64_t kept = etcd.Put({"/w/a", "2"});
    etcd.Compact(kept);

    WatchLog log;
    // The revision first lies behind the compaction at kept, so the watch cannot start there: it
    // reports kept and goes on from that revision.
    EtcdPrefixWatch watch(etcd, "/w/", first, log.Handlers());
    ASSERT_TRUE(log.WaitFor("missed " + std::to_string(kept)));
    etcd.Put({"/w/b", "3"});
    // Changes arrive in revision order, so once b is told, the change of a at kept must be in the
    // log already.
    ASSERT_TRUE(log.WaitFor("/w/b=3"));
    EXPECT_EQ(log.Told(), (std::vector<std::string>{"missed " + std::to_string(kept), "/w/a=2", "/w/b=3"}))
        << "the change at the compacted revision itself is still there to deliver";
}

}  // namespace
}  // namespace quorvel
