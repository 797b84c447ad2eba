/*
 * Runs a login gateway on the loopback address between scripted fake shards and a raw socket
 * client, and checks the bytes both sides receive along with the console lines printed. In the
 * fixture tests a session takes a login, queries the active shards, sends the client one merged
 * list, then passes the client's choice to one shard and that shard's relay packet back. Those
 * tests start the harness before adding fakes, register each fake's port, and only then let the
 * client log in. The listener tests at the end build the listener by hand to control its I/O
 * contexts, shard source and port.
 */
#include <gtest/gtest.h>

#include "gateway/GatewayTestSupport.h"
#include "gateway/UoLoginPackets.h"

namespace quorvel::testing {
namespace {

using Behaviour = FakeShard::Behaviour;

// A negative index, which IndexOf gives for a line that was not found, yields an empty vector. The
// comparison then fails with a readable difference instead of reading before the start of the
// lines.
std::vector<std::string> From(const std::vector<std::string>& lines, long index) {
    if (index < 0) return {};
    return std::vector<std::string>(lines.begin() + index, lines.end());
}

// Entries of 40 bytes follow a 6-byte header, and each name sits after a 2-byte index, so entry
// 1's name starts at 6 + 40 + 2 = 48. The strnlen limit covers a name that fills all 32 bytes with
// no terminator. Nothing here checks the list's length, so callers assert it first.
std::string EntryName(const Bytes& list, size_t index) {
    const auto* name = reinterpret_cast<const char*>(list.data() + 6 + 40 * index + 2);
    return std::string(name, strnlen(name, 32));
}

std::string At(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The harness does not exist until Start() runs, so H() must not be used before it. Fakes returned
// by H().AddFake() are held by reference, and no test touches them after harness_.reset().
class ClientSessionTest : public ::testing::Test {
protected:
    // On a second call the new harness would be built before the assignment destroys the old one.
    // Tests that start several in a loop therefore reset harness_ at the end of each pass.
    void Start(int32_t shardQueryTimeoutMs = 2000, GatewaySettings settings = GatewayHarness::FastSettings()) {
        harness_ = std::make_unique<GatewayHarness>(shardQueryTimeoutMs, settings);
        harness_->StartListener();
    }
    GatewayHarness& H() { return *harness_; }
    std::unique_ptr<GatewayHarness> harness_;
};

// Runs once per seed form, because the two give logins of different lengths. Each fake is told the
// exact length to expect.
TEST_F(ClientSessionTest, LoginBytesReachEveryShardUnchangedInOneWrite) {
    for (const Bytes& seed : {LegacySeed(), NewSeed()}) {
        const Bytes loginBytes = Concat(seed, AccountLogin());
        SCOPED_TRACE(loginBytes.size());
        Start();
        auto& one = H().AddFake(Behaviour::Accept, loginBytes.size());
        auto& two = H().AddFake(Behaviour::Accept, loginBytes.size());
        H().Register("one", "One", one.Port());
        H().Register("two", "Two", two.Port());

        TestClient client(H().Port());
        SendLogin(client, seed);
        // A 6-byte header plus two 40-byte entries; a complete list also shows that both shards
        // accepted the login.
        auto list = client.Read(6 + 80);
        ASSERT_EQ(list.size(), 86u);
        for (FakeShard* fake : {&one, &two}) {
            auto seen = fake->Snapshot();
            ASSERT_EQ(seen.Logins.size(), 1u);
            EXPECT_EQ(seen.Logins[0], loginBytes);
            // Comparing the contents alone would also pass if seed and login packet were sent
            // separately. The size of the first read tells a single write from two.
            EXPECT_EQ(seen.FirstReadSizes[0], loginBytes.size()) << "the login bytes must go in one write";
        }
        harness_.reset();
    }
}

TEST_F(ClientSessionTest, NoActiveShardIsDeniedWithReasonFive) {
    Start();
    // Capturing starts after Start(), so the listener's own start line stays out of the lines a
    // test examines.
    Console::Capture capture;
    TestClient client(H().Port());
    SendLogin(client);
    EXPECT_EQ(client.Read(2), (Bytes{0x82, 0x05}));
    EXPECT_TRUE(client.WaitClosed());
    // With no active shard the denial has to come without any query, so no query line may appear.
    EXPECT_EQ(Joined(capture.Lines()).find("QueryShardAuthAsync"), std::string::npos);
}

// Each shard fails in its own way: an explicit denial, no answer at all, a connection closed
// partway, and a port that refuses connections. All four must count as a plain refusal, giving
// reason 3 rather than the 5 used when no shard is active.
TEST_F(ClientSessionTest, AllShardsRefusingIsDeniedWithReasonThreeAfterTheLastQuery) {
    Start(/*shardQueryTimeoutMs=*/800);
    auto& deny = H().AddFake(Behaviour::Deny);
    auto& silent = H().AddFake(Behaviour::Silent);
    auto& half = H().AddFake(Behaviour::CloseHalfway);
    const uint16_t refused = RefusingPort();
    H().Register("d", "Denying", deny.Port());
    H().Register("s", "Silent", silent.Port());
    H().Register("h", "Halfway", half.Port());
    H().Register("r", "Refusing", refused);

    Console::Capture capture;
    TestClient client(H().Port());
    // Taken before the login is sent, so the measured time cannot be shorter than the silent
    // shard's 800 ms query, which starts later.
    auto start = std::chrono::steady_clock::now();
    SendLogin(client);
    auto answer = client.Read(2, 5s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, (Bytes{0x82, 0x03}));
    EXPECT_GE(elapsed, 800ms) << "denied before the silent shard's query had ended";
    EXPECT_TRUE(client.WaitClosed());

    auto lines = capture.Lines();
    // Active shards, by name ignoring case, before any query.
    ASSERT_GE(lines.size(), 4u);
    // The shards were registered as Denying, Silent, Halfway, Refusing, so this order can only
    // come from sorting by name.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"Denying | d | " + At(deny.Port()), "Halfway | h | " + At(half.Port()),
                                        "Refusing | r | " + At(refused), "Silent | s | " + At(silent.Port())}));
    // The comparison runs from the first failure to the end of the output. It therefore proves
    // that all four queries ended before any result was printed, and that nothing followed the
    // results.
    EXPECT_EQ(From(lines, IndexOf(lines, "FAILED -> null")),
              (std::vector<std::string>{"FAILED -> null", "FAILED -> null", "FAILED -> null", "FAILED -> null",
                                        "Result HasValue=False", "Result HasValue=False", "Result HasValue=False",
                                        "Result HasValue=False"}))
        << Joined(lines);
    // The fake notices the closed connection on its own schedule, so the test waits for the count
    // instead of reading it once.
    EXPECT_TRUE(silent.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
}

TEST_F(ClientSessionTest, PlayerIsHandedToTheChosenShard) {
    Start();
    // This test logs in with NewSeed(), so the fakes are given an explicit login length; the tests
    // that send LegacySeed() with the plain account login to a fake leave it at the default.
    auto& beta = H().AddFake(Behaviour::Accept, /*loginLength=*/83);
    auto& alpha = H().AddFake(Behaviour::Accept, /*loginLength=*/83);
    beta.Relay = {0x8C, 10, 1, 2, 3, 0x0A, 0x8C, 0x01, 0x02, 0x03, 0x04};
    H().Register("b", "Beta", beta.Port(), /*gamePort=*/2602, /*load=*/40, /*timeZone=*/2);
    H().Register("a", "alpha", alpha.Port(), /*gamePort=*/2601, /*load=*/10, /*timeZone=*/1);

    Console::Capture capture;
    TestClient client(H().Port());
    SendLogin(client, NewSeed());
    auto list = client.Read(86);
    ASSERT_EQ(list.size(), 86u);
    // The length field 0x0056 is 86, that is 6 + 2 * 40, and the last two bytes are the entry
    // count.
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 6), (Bytes{0xA8, 0x00, 0x56, 0x5D, 0x00, 0x02}));
    // A case-sensitive sort would put "Beta" first, since 'B' is 0x42 and 'a' is 0x61. Beta was
    // also registered first, so registration order would fail here too.
    EXPECT_EQ(EntryName(list, 0), "alpha");
    EXPECT_EQ(EntryName(list, 1), "Beta");
    // Entry 1 starts at byte 46. Its big-endian index has the low byte at 47, the name fills 48 to
    // 79, and load and time zone follow at 80 and 81.
    EXPECT_EQ(list[6 + 40 + 1], 1) << "Beta's index";
    EXPECT_EQ(list[6 + 40 + 34], 40);
    EXPECT_EQ(list[6 + 40 + 35], 2);

    client.Send({0xA0, 0x00, 0x01});
    EXPECT_EQ(client.Read(11), beta.Relay) << "the relay packet reaches the client byte for byte, key included";
    EXPECT_TRUE(client.WaitClosed());

    // Both connections must go: the chosen shard's once it has delivered the relay, and the other
    // one because it was not picked.
    EXPECT_TRUE(beta.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
    EXPECT_TRUE(alpha.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
    // The client chose 1, its position in the merged list, but Beta's own list has a single entry.
    // The index is therefore rewritten to 0 before the packet is forwarded.
    EXPECT_EQ(beta.Snapshot().Choices, (std::vector<Bytes>{{0xA0, 0x00, 0x00}}));
    EXPECT_TRUE(alpha.Snapshot().Choices.empty());

    auto lines = capture.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "alpha | a | " + At(alpha.Port()));
    EXPECT_EQ(lines[1], "Beta | b | " + At(beta.Port()));
    // Comparing through to the last line fixes the order of the whole session and fails on any
    // additional output. Outcomes come first, then the results in the same shard order, then the
    // list, the choice and the relay.
    EXPECT_EQ(From(lines, IndexOf(lines, "SUCCESS -> alpha")),
              (std::vector<std::string>{"SUCCESS -> alpha",
                                        "SUCCESS -> Beta",
                                        "Result HasValue=True",
                                        "Adding shard alpha",
                                        "Result HasValue=True",
                                        "Adding shard Beta",
                                        "",
                                        "LIST -> alpha " + At(alpha.Port()),
                                        "LIST -> Beta " + At(beta.Port()),
                                        "===========================",
                                        "",
                                        "ServerList -> alpha 127.0.0.1 TZ:1 Load:10",
                                        "ServerList -> Beta 127.0.0.1 TZ:2 Load:40",
                                        "[Gateway] Selected shard: Beta 127.0.0.1:2602",
                                        "RELAY ENDPOINT -> 10.1.2.3:2700"}))
        << Joined(lines);
}

// The refusing shard sorts between the two accepting ones, which opens a gap in the active order.
// Gamma must move up to index 1, and choosing 1 must reach Gamma rather than Beta.
TEST_F(ClientSessionTest, OnlyAcceptingShardsAreListedAndIndexedInActiveOrder) {
    Start();
    auto& alpha = H().AddFake(Behaviour::Accept);
    auto& beta = H().AddFake(Behaviour::Deny);
    auto& gamma = H().AddFake(Behaviour::AnnounceLength3);
    H().Register("g", "Gamma", gamma.Port());
    H().Register("b", "Beta", beta.Port());
    H().Register("a", "Alpha", alpha.Port());

    Console::Capture capture;
    TestClient client(H().Port());
    SendLogin(client);
    auto list = client.Read(86);
    ASSERT_EQ(list.size(), 86u);
    EXPECT_EQ(EntryName(list, 0), "Alpha");
    EXPECT_EQ(EntryName(list, 1), "Gamma");
    client.Send({0xA0, 0x00, 0x01});
    EXPECT_EQ(client.Read(11), DefaultRelay());
    EXPECT_EQ(gamma.Snapshot().Choices, (std::vector<Bytes>{{0xA0, 0x00, 0x00}}));

    auto lines = capture.Lines();
    auto tail = From(lines, IndexOf(lines, "SUCCESS -> Alpha"));
    // Guards the begin() + 8 below, which would run past the end if fewer lines had been printed.
    ASSERT_GE(tail.size(), 8u) << Joined(lines);
    EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 8),
              (std::vector<std::string>{"SUCCESS -> Alpha", "FAILED -> null", "SUCCESS -> Gamma",
                                        "Result HasValue=True", "Adding shard Alpha", "Result HasValue=False",
                                        "Result HasValue=True", "Adding shard Gamma"}));
}

// One shard sends a 0xBD packet before its server list. The query has to get past it, and the
// client must not see it: an extra packet ahead of the list would shift the entry names checked
// below.
TEST_F(ClientSessionTest, ShardAskingForTheClientVersionFirstIsListedAndChosen) {
    Start();
    auto& sphere = H().AddFake(Behaviour::VersionRequestFirst);
    sphere.ServerList = SphereServerList();
    // The port bytes 0x0A29 are 2601, and the packet differs from the default relay, so a match
    // shows it came from this shard.
    sphere.Relay = {0x8C, 10, 9, 8, 7, 0x0A, 0x29, 0x11, 0x22, 0x33, 0x44};
    auto& other = H().AddFake(Behaviour::Accept);
    H().Register("s", "Sphere", sphere.Port());
    H().Register("o", "Other", other.Port());

    Console::Capture capture;
    TestClient client(H().Port());
    SendLogin(client, LegacySeed());
    auto list = client.Read(86);
    ASSERT_EQ(list.size(), 86u);
    EXPECT_EQ(EntryName(list, 0), "Other");
    EXPECT_EQ(EntryName(list, 1), "Sphere");
    client.Send({0xA0, 0x00, 0x01});
    EXPECT_EQ(client.Read(11), sphere.Relay);
    EXPECT_EQ(sphere.Snapshot().Choices, (std::vector<Bytes>{{0xA0, 0x00, 0x00}}));
    auto lines = capture.Lines();
    EXPECT_NE(IndexOf(lines, "Received byte 0xBD"), -1) << Joined(lines);
    EXPECT_NE(IndexOf(lines, "SUCCESS -> Sphere"), -1) << Joined(lines);
}

// In every case the client is disconnected and both shard connections are closed. What differs is
// whether the choice was valid enough to be forwarded before the session ended.
TEST_F(ClientSessionTest, WrongChoicesAndAnswersEndTheSessionSilently) {
    struct Case {
        const char* Label;
        Behaviour Shards;
        Bytes Choice;
        bool ChoiceForwarded;
    };
    const std::vector<Case> cases{
        {"index equal to the number of entries", Behaviour::Accept, {0xA0, 0x00, 0x02}, false},
        {"index far out of range", Behaviour::Accept, {0xA0, 0xFF, 0xFF}, false},
        {"not a select server packet", Behaviour::Accept, {0xA1, 0x00, 0x00}, false},
        {"chosen shard answers with something else", Behaviour::WrongRelay, {0xA0, 0x00, 0x00}, true},
        {"chosen shard never answers the choice", Behaviour::SilentAfterChoice, {0xA0, 0x00, 0x01}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        Start(/*shardQueryTimeoutMs=*/700);
        auto& one = H().AddFake(c.Shards);
        auto& two = H().AddFake(c.Shards);
        H().Register("1", "One", one.Port());
        H().Register("2", "Two", two.Port());
        Console::Capture capture;
        TestClient client(H().Port());
        SendLogin(client);
        ASSERT_EQ(client.Read(86).size(), 86u);
        client.Send(c.Choice);
        Bytes extra;
        EXPECT_TRUE(client.WaitClosed(5s, &extra)) << extra.size() << " bytes arrived";
        EXPECT_TRUE(one.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
        EXPECT_TRUE(two.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
        // Summed over both fakes because the cases choose different shards. A valid choice must
        // reach exactly one of them, so a total of 2 would be as wrong as 0.
        size_t forwarded = one.Snapshot().Choices.size() + two.Snapshot().Choices.size();
        EXPECT_EQ(forwarded, c.ChoiceForwarded ? 1u : 0u);
        auto lines = capture.Lines();
        EXPECT_EQ(IndexOf(lines, "RELAY ENDPOINT -> 127.0.0.1:2600"), -1);
        // The selection line must appear exactly when the choice was forwarded, so a rejected
        // choice may not be logged as a selection.
        EXPECT_EQ(Joined(lines).find("Selected shard") != std::string::npos, c.ChoiceForwarded) << Joined(lines);
        harness_.reset();
    }
}

TEST_F(ClientSessionTest, LoginPacketWithAnotherIdIsDroppedWithALine) {
    Start();
    auto& shard = H().AddFake(Behaviour::Accept);
    H().Register("1", "One", shard.Port());
    Console::Capture capture;
    TestClient client(H().Port());
    SendLogin(client, LegacySeed(), 0x81);
    EXPECT_TRUE(client.WaitClosed());
    // Comparing the whole output, not searching in it, shows that the dropped login caused no
    // shard line. The connection count below confirms that no shard was contacted.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"[Gateway] Dropped invalid login packet 0x81 from " +
                                                         At(client.LocalPort())}));
    EXPECT_EQ(shard.Snapshot().Connections, 0);
}

// The one test at the production limit; the others run with a short one.
TEST_F(ClientSessionTest, SilentClientsAreDisconnectedAfterTenSeconds) {
    // Default settings replace the fast ones the fixture normally uses, and the assertion below
    // makes the test fail if the default limit changes.
    Start(2000, GatewaySettings{});
    ASSERT_EQ(GatewaySettings{}.ClientIoTimeout, 10000ms);
    auto& shard = H().AddFake(Behaviour::Accept);
    H().Register("1", "One", shard.Port());
    auto start = std::chrono::steady_clock::now();
    // One client never sends anything and the other logs in but never chooses, covering both
    // points where the session waits for the client. They run side by side, so the test takes
    // about ten seconds rather than twenty.
    TestClient mute(H().Port());
    TestClient undecided(H().Port());
    SendLogin(undecided);
    ASSERT_EQ(undecided.Read(46).size(), 46u);
    // Taken after the list was read, slightly later than the session may have begun waiting. The
    // lower bound of 9900 ms allows for that difference.
    auto listSent = std::chrono::steady_clock::now();

    EXPECT_TRUE(mute.WaitClosed(15s));
    auto muteElapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(undecided.WaitClosed(15s));
    auto undecidedElapsed = std::chrono::steady_clock::now() - listSent;
    EXPECT_GE(muteElapsed, 9900ms);
    EXPECT_LT(muteElapsed, 13s);
    EXPECT_GE(undecidedElapsed, 9900ms);
    EXPECT_LT(undecidedElapsed, 13s);
    EXPECT_TRUE(shard.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }))
        << "the shard connection of an abandoned session must be closed";
}

TEST_F(ClientSessionTest, ShutdownEndsOpenSessionsAndClosesTheirShardConnections) {
    // With a 30 s query limit the silent shard's query cannot time out within the 3 s allowed
    // below, so only the shutdown can end that session.
    Start(/*shardQueryTimeoutMs=*/30000);
    auto& accepting = H().AddFake(Behaviour::Accept);
    H().Register("a", "Accepting", accepting.Port());
    TestClient choosing(H().Port());
    SendLogin(choosing);
    ASSERT_EQ(choosing.Read(46).size(), 46u);

    // Added only after the first client has its list. Registered earlier, the silent shard would
    // have held up that list until its query ended.
    auto& silent = H().AddFake(Behaviour::Silent);
    H().Register("s", "Silent", silent.Port());
    TestClient waiting(H().Port());
    SendLogin(waiting);
    // Makes sure the second session is really in the middle of its query before the listener
    // stops. The accepting shard has then seen two logins, one from each session, and must later
    // see two closes.
    ASSERT_TRUE(silent.WaitFor([](const auto& o) { return o.Logins.size() == 1; }));
    ASSERT_TRUE(accepting.WaitFor([](const auto& o) { return o.Logins.size() == 2; }));

    auto start = std::chrono::steady_clock::now();
    H().StopListener();
    EXPECT_TRUE(choosing.WaitClosed(3s));
    EXPECT_TRUE(waiting.WaitClosed(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(accepting.WaitFor([](const auto& o) { return o.ClosedByAppliance == 2; }));
    EXPECT_TRUE(silent.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
    EXPECT_THROW(TestClient late(H().Port()), std::runtime_error) << "the listening socket must be closed";
}

// Uses a shard source that throws, standing for a fault inside the gateway, and compares it with a
// client that leaves halfway through its login. Only the first may produce an error line.
TEST(ClientLoginListenerTest, AFaultOfOursIsOneErrorLineWhileAPeerGoneIsSilent) {
    testing::TempDirectory dir("quorvel-gateway");
    ProxyConfig config;
    // Port 0 lets the system pick a free one. BoundPort() stays 0 until the listener is bound,
    // which is what the loop below waits for.
    config.ClientPort = 0;
    asio::io_context io;
    TaskGroup sessions;
    ActiveShardSource broken = []() -> std::vector<RegisteredShardPtr> { throw std::logic_error("source broke"); };
    ClientLoginListener listener(config, broken, {io.get_executor()}, sessions,
                                 GatewayHarness::FastSettings(), asio::ip::address_v4::loopback());
    Shutdown shutdown;
    auto ended = asio::co_spawn(io, listener.StartAsync(shutdown), asio::use_future);
    std::thread runner([&io] { io.run(); });
    while (listener.BoundPort() == 0) std::this_thread::sleep_for(1ms);

    Console::Capture capture;
    {
        // Sends the seed without the login packet, and the end of the block closes the connection.
        TestClient gone(listener.BoundPort());
        gone.Send(LegacySeed());
    }
    TestClient client(listener.BoundPort());
    SendLogin(client);
    EXPECT_TRUE(client.WaitClosed());
    // Both sessions must have ended before the error lines are read, otherwise a late line from
    // the first could be missed.
    ASSERT_TRUE(sessions.Wait(5s));
    EXPECT_EQ(capture.ErrorLines(),
              (std::vector<std::string>{"[System] Unexpected error in client session: source broke"}));
    // The listener's coroutine needs the runner thread to finish, so its end is awaited before the
    // context is stopped and the thread joined.
    shutdown.Request();
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    io.stop();
    runner.join();
}

// Two I/O contexts, one thread each, as the appliance runs them: a lone
// login is served on the context that accepted it, and a second one at the
// same time goes to the idle context and is served there in full.
TEST(ClientLoginListenerTest, ALoneLoginStaysOnTheAcceptingContextWhileConcurrentOnesSpread) {
    ProxyConfig config;
    config.ClientPort = 0;
    std::array<asio::io_context, 2> contexts;
    TaskGroup sessions;
    ActiveShardSource none = [] { return std::vector<RegisteredShardPtr>{}; };
    GatewaySettings settings = GatewayHarness::FastSettings();
    // One thread runs each context, so handlers on the same context cannot overlap and need no
    // strand.
    settings.ConnectionStrand = TcpListener::ConnectionStrand::None;
    ClientLoginListener listener(config, none, {contexts[0].get_executor(), contexts[1].get_executor()}, sessions,
                                 settings, asio::ip::address_v4::loopback());
    Shutdown shutdown;
    auto ended = asio::co_spawn(contexts[0], listener.StartAsync(shutdown), asio::use_future);
    std::vector<std::thread> runners;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (auto& context : contexts) {
        // Without a guard, run() on the second context would return at once for lack of work, and
        // a login placed there would never be served.
        work.push_back(asio::make_work_guard(context));
        runners.emplace_back([&context] { context.run(); });
    }
    while (listener.BoundPort() == 0) std::this_thread::sleep_for(1ms);
    // Placement changes on the context threads, so the expected counts, one per context, are
    // polled for up to 5 s.
    auto inProgressBecomes = [&listener](std::vector<std::size_t> expected) {
        for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(1ms)) {
            if (listener.Placement().InProgress() == expected) return true;
        }
        return false;
    };

    // Repeated because a single login could not tell this rule from simple rotation, which would
    // send the second pass to the other context.
    for (int login = 0; login < 3; ++login) {
        TestClient lone(listener.BoundPort());
        EXPECT_TRUE(inProgressBecomes({1, 0})) << "login " << login;
        SendLogin(lone);
        EXPECT_EQ(lone.Read(2), (Bytes{0x82, 0x05}));
        EXPECT_TRUE(lone.WaitClosed());
        // The next pass must start with both contexts idle; a session still counted on the first
        // would push the new login to the second.
        EXPECT_TRUE(inProgressBecomes({0, 0}));
    }
    {
        // Sends nothing, so its session stays open and keeps the accepting context busy while the
        // second login arrives.
        TestClient waiting(listener.BoundPort());
        ASSERT_TRUE(inProgressBecomes({1, 0}));
        TestClient second(listener.BoundPort());
        EXPECT_TRUE(inProgressBecomes({1, 1})) << "the second goes to the idle context";
        SendLogin(second);
        EXPECT_EQ(second.Read(2), (Bytes{0x82, 0x05})) << "and is served there";
        EXPECT_TRUE(second.WaitClosed());
        EXPECT_TRUE(inProgressBecomes({1, 0}));
    }
    EXPECT_TRUE(inProgressBecomes({0, 0}));
    shutdown.Request();
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(sessions.Wait(5s));
    work.clear();
    for (auto& context : contexts) context.stop();
    for (auto& runner : runners) runner.join();
}

TEST(ClientLoginListenerTest, PrintsItsStartLineOrFailsToBindBeforeIt) {
    testing::TempDirectory dir("quorvel-gateway");
    ProxyConfig config;
    config.FederationKeysFile = dir.File("keys.json");
    config.RequireFederationAuth = false;
    FileKeyStore keys(config.FederationKeysFile);
    ShardRegistry registry(config, keys);
    asio::io_context io;
    // Holds a port chosen by the system so that the first listener is certain to find it taken.
    tcp::acceptor occupant(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t taken = occupant.local_endpoint().port();
    TaskGroup sessions;

    {
        config.ClientPort = taken;
        ClientLoginListener listener(
            config, [&registry] { return registry.GetActiveShards(); }, {io.get_executor()}, sessions,
            GatewaySettings{}, asio::ip::address_v4::loopback());
        Console::Capture capture;
        Shutdown shutdown;
        auto ended = asio::co_spawn(io, listener.StartAsync(shutdown), asio::use_future);
        // Returns once the coroutine has failed, as no other work is pending. The exception waits
        // in the future, and restart() is needed before the context can run again.
        io.run();
        io.restart();
        try {
            ended.get();
            ADD_FAILURE() << "binding a taken port must fail";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot listen on port " + std::to_string(taken) + ": Address already in use");
        }
        EXPECT_TRUE(capture.Lines().empty());
    }
    {
        // Frees the port, so the second listener can bind the very number that just failed.
        occupant.close();
        config.ClientPort = taken;
        ClientLoginListener listener(
            config, [&registry] { return registry.GetActiveShards(); }, {io.get_executor()}, sessions,
            GatewaySettings{}, asio::ip::address_v4::loopback());
        Console::Capture capture;
        Shutdown shutdown;
        auto ended = asio::co_spawn(io, listener.StartAsync(shutdown), asio::use_future);
        // Runs only what is ready and does not block, which is enough for the listener to bind,
        // print its line and start waiting for clients.
        io.poll();
        EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"[Gateway] Client Login Multiplexer listening on port " +
                                                             std::to_string(taken)}));
        EXPECT_EQ(listener.BoundPort(), taken);
        shutdown.Request();
        // Gives the coroutine up to 2 s to act on the request. The final get() would rethrow any
        // exception and so fail the test if the listener had not ended normally.
        io.run_for(2s);
        EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
        ended.get();
    }
}

}  // namespace
}  // namespace quorvel::testing
