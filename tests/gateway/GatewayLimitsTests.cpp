#include <gtest/gtest.h>
#include <dirent.h>


#include "gateway/GatewaySettings.h"
#include "gateway/GatewayTestSupport.h"

namespace quorvel::testing {
namespace {

using Behaviour = FakeShard::Behaviour;

size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

TEST(GatewaySettingsTest, DefaultCapsLeaveDescriptorsForEverythingElse) {
    const GatewaySettings settings;
    EXPECT_EQ(settings.ClientIoTimeout, 10000ms);
    EXPECT_GE(settings.MaxClientSessions, 64u);
    EXPECT_GE(settings.MaxShardConnections, settings.MaxClientSessions);
}

TEST(GatewayLimitsTest, SessionsOverTheCapAreClosedAtOnceWithALineAndServiceResumes) {
    GatewaySettings settings = GatewayHarness::FastSettings();
    settings.ClientIoTimeout = 5000ms;
    settings.MaxClientSessions = 2;
    GatewayHarness harness(2000, settings);
    harness.StartListener();
    auto& shard = harness.AddFake(Behaviour::Accept);
    harness.Register("a", "Alpha", shard.Port());

    auto first = std::make_unique<TestClient>(harness.Port());
    auto second = std::make_unique<TestClient>(harness.Port());
    SendLogin(*first);
    ASSERT_EQ(first->Read(46).size(), 46u) << "the first session is being served";
    Console::Capture capture;
    TestClient third(harness.Port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(third.WaitClosed(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "refused at once, not after a wait";
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"[Gateway] Client session limit of 2 reached (QUORVEL_MAX_CLIENT_SESSIONS); "
                                        "closed the connection from 127.0.0.1:" +
                                        std::to_string(third.LocalPort())}));

    first.reset();
    second.reset();
    ASSERT_TRUE(shard.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
    // Ended sessions give their slots back; the count drops once the appliance has seen both closes.
    Bytes list;
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
        TestClient next(harness.Port());
        SendLogin(next);
        list = next.Read(46, 1s);
        if (list.size() == 46u) {
            next.Send({0xA0, 0x00, 0x00});
            EXPECT_EQ(next.Read(11), DefaultRelay());
            break;
        }
    }
    EXPECT_EQ(list.size(), 46u) << "no login served after the load was gone";
}

TEST(GatewayLimitsTest, QueriesOverTheShardConnectionCapFailAtOnceWithALine) {
    GatewaySettings settings = GatewayHarness::FastSettings();
    settings.MaxShardConnections = 2;
    GatewayHarness harness(5000, settings);
    harness.StartListener();
    auto& alpha = harness.AddFake(Behaviour::Accept);
    auto& beta = harness.AddFake(Behaviour::Accept);
    harness.Register("a", "Alpha", alpha.Port());
    harness.Register("b", "Beta", beta.Port());

    auto holding = std::make_unique<TestClient>(harness.Port());
    SendLogin(*holding);
    ASSERT_EQ(holding->Read(86).size(), 86u) << "both shard connections stay open while the player chooses";

    Console::Capture capture;
    TestClient refused(harness.Port());
    auto start = std::chrono::steady_clock::now();
    SendLogin(refused);
    EXPECT_EQ(refused.Read(2), (Bytes{0x82, 0x03}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the capped queries fail at once";
    auto lines = capture.Lines();
    for (const char* name : {"Alpha", "Beta"}) {
        const long failed = IndexOf(lines, std::string("[Gateway] Query FAILED ") + name);
        ASSERT_NE(failed, -1) << Joined(lines);
        ASSERT_LT(static_cast<size_t>(failed) + 1, lines.size());
        EXPECT_EQ(lines[failed + 1], "Outgoing shard connection limit of 2 reached (QUORVEL_MAX_SHARD_CONNECTIONS)");
    }
    EXPECT_EQ(alpha.Snapshot().Connections, 1) << "no connection was opened over the cap";

    holding->Send({0xA0, 0x00, 0x00});
    EXPECT_EQ(holding->Read(11), DefaultRelay());
    holding.reset();
    ASSERT_TRUE(beta.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
    // The session gives its connections back as it ends, just after closing them.
    Bytes list;
    for (int attempt = 0; attempt < 20 && list.size() != 86u; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(50ms);
        TestClient after(harness.Port());
        SendLogin(after);
        list = after.Read(86);
    }
    EXPECT_EQ(list.size(), 86u) << "queries are made again once the connections are closed";
}

TEST(SelfQueryTest, AShardAtTheAppliancesOwnClientPortIsNeverQueried) {
    GatewayHarness harness(2000);
    harness.StartListener();
    auto& other = harness.AddFake(Behaviour::Accept);
    harness.Register("self", "Ourselves", harness.Port());
    harness.Register("o", "Other", other.Port());

    const size_t before = OpenDescriptors();
    for (int round = 0; round < 3; ++round) {
        Console::Capture capture;
        TestClient client(harness.Port());
        SendLogin(client);
        auto list = client.Read(46);
        ASSERT_EQ(list.size(), 46u);
        EXPECT_EQ(list[5], 1) << "only the other shard is listed";
        client.Send({0xA0, 0x00, 0x00});
        EXPECT_EQ(client.Read(11), DefaultRelay());
        auto lines = capture.Lines();
        const long failed = IndexOf(lines, "[Gateway] Query FAILED Ourselves");
        ASSERT_NE(failed, -1) << Joined(lines);
        EXPECT_EQ(lines[failed + 1], "127.0.0.1:" + std::to_string(harness.Port()) +
                                         " is this appliance's own client login port; querying it would query "
                                         "ourselves");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "DEBUG: Entered QueryShardAuthAsync"), 2)
            << "one query per shard, none recursive: " << Joined(lines);
    }
    ASSERT_TRUE(other.WaitFor([](const auto& o) { return o.ClosedByAppliance == 3; }));
    EXPECT_LE(OpenDescriptors(), before + 2) << "descriptors must stay flat";
}

TEST(SelfQueryTest, AConnectionFromOneOfOurOwnQueriesIsClosedAtOnce) {
    struct Case {
        const char* Label;
        bool SameLoginBytes;  // what our tracked query sent is what arrives
        bool Closed;
    };
    // The kernel hands the same local port to connections towards different
    // peers, so a genuine client may share its endpoint with a query of ours.
    const std::vector<Case> cases{{"our own query come back", true, true},
                                  {"another client that happens to share the endpoint", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        GatewayHarness harness(2000);
        harness.StartListener();
        auto& shard = harness.AddFake(Behaviour::Accept);
        harness.Register("a", "Alpha", shard.Port());

        // A socket bound first, so that its local end is known before it connects.
        asio::io_context io;
        tcp::socket client(io);
        client.open(tcp::v4());
        client.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const Bytes login = Concat(LegacySeed(), AccountLogin());
        Bytes queried = login;
        if (!c.SameLoginBytes) queried[10] ^= 0xFF;
        auto tracked = harness.Listener().SelfGuard().TrackOutgoing(client, queried);
        Console::Capture capture;
        client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), harness.Port()));
        boost::system::error_code error;
        asio::write(client, asio::buffer(login), error);
        Bytes answer(46);
        asio::read(client, asio::buffer(answer), error);
        if (c.Closed) {
            EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error.message();
            EXPECT_EQ(capture.Lines(),
                      (std::vector<std::string>{"[Gateway] Closed a connection from this appliance's own shard query "
                                                "(127.0.0.1:" + std::to_string(client.local_endpoint().port()) +
                                                ")"}));
            EXPECT_EQ(shard.Snapshot().Connections, 0) << "such a login must not fan out again";
        } else {
            EXPECT_FALSE(error) << error.message();
            EXPECT_EQ(answer[0], 0xA8);
            EXPECT_EQ(shard.Snapshot().Connections, 1);
        }
    }
}

}  // namespace
}  // namespace quorvel::testing
