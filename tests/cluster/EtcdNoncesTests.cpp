#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cluster/EtcdNonces.h"
#include "cluster/EtcdTestMember.h"

namespace quorvel {
namespace {

using testing::EtcdTestMember;

// Both ways of taking a nonce, in the frame check and with the heartbeat's
// own transaction, must meet on one key, or a frame replayed at an appliance
// that takes it the other way would pass.
TEST(EtcdNoncesTest, ANonceIsTakenOnceWhicheverWayAndWhateverTheCaseOfItsDigits) {
    EtcdTestMember member;
    EtcdClient client(member.Settings());
    EtcdNonces nonces(client, "/test/nonces/", std::chrono::seconds(120));

    EXPECT_TRUE(nonces.TakeOnce("alpha", "ab12"));
    EXPECT_FALSE(nonces.TakeOnce("alpha", "AB12"));
    EXPECT_TRUE(nonces.TakeOnce("beta", "ab12")) << "each shard has nonces of its own";

    const auto claim = [&](std::string nonce) {
        return boost::asio::co_spawn(client.Executor(), nonces.ClaimAsync("alpha", nonce), boost::asio::use_future)
            .get();
    };
    const EtcdPut taken = claim("Ab12");
    EXPECT_NE(taken.Lease, 0);
    EXPECT_EQ(client.PutAll({}, {{{{taken.Key, 0}}, {taken}, {}}}).Succeeded, std::vector<bool>{false});

    const EtcdPut fresh = claim("cd34");
    EXPECT_EQ(client.PutAll({}, {{{{fresh.Key, 0}}, {fresh}, {}}}).Succeeded, std::vector<bool>{true});
    EXPECT_FALSE(nonces.TakeOnce("alpha", "CD34"));
    EXPECT_EQ(client.Range(fresh.Key, false).Values.at(0).Lease, fresh.Lease);
}

}  // namespace
}  // namespace quorvel
