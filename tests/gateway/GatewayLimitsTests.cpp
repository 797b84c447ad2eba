/*
 * Checks how the appliance behaves at its limits and when a login might loop back to itself. In
 * the network tests a harness runs the listener, fake shards stand in for the real ones, and
 * TestClient connections send logins and read the replies byte for byte. Settings are filled in
 * before the harness is built from them, and shards are registered before a client logs in. What a
 * client cannot see is checked through captured console lines and the fake shards' own counts. The
 * later tests drive SelfQueryGuard directly, without a listener, partly from several threads at
 * once.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <thread>

#include "gateway/GatewaySettings.h"
#include "gateway/GatewayTestSupport.h"

namespace quorvel::testing {
namespace {

using Behaviour = FakeShard::Behaviour;

// Counts the entries of /proc/self/fd. The total includes the dot entries and the descriptor
// opened to read the directory, so it is useful for comparing two calls, not as an exact number.
// If the directory can't be opened the result is 0.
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
    // A served login holds a connection to each shard it queries, so a shard cap below the session
    // cap would run out before the sessions did.
    EXPECT_GE(settings.MaxShardConnections, settings.MaxClientSessions);
}

TEST(GatewayLimitsTest, SessionsOverTheCapAreClosedAtOnceWithALineAndServiceResumes) {
    GatewaySettings settings = GatewayHarness::FastSettings();
    // Kept well above the 2s bound checked below, so a refused client that is closed within that
    // bound can't have been closed by this timeout instead.
    settings.ClientIoTimeout = 5000ms;
    settings.MaxClientSessions = 2;
    GatewayHarness harness(2000, settings);
    harness.StartListener();
    auto& shard = harness.AddFake(Behaviour::Accept);
    harness.Register("a", "Alpha", shard.Port());

    // Held by pointer so the test can hang up at a chosen moment with reset().
    auto first = std::make_unique<TestClient>(harness.Port());
    auto second = std::make_unique<TestClient>(harness.Port());
    SendLogin(*first);
    // A list reply is 46 bytes with one shard and 86 with two, so 6 bytes come first and each
    // shard adds 40. The second client sends no login at all: being connected is enough to hold a
    // session.
    ASSERT_EQ(first->Read(46).size(), 46u) << "the first session is being served";
    // Capturing starts after the first login has been answered, because the captured lines are
    // compared below as a whole and must hold nothing but the refusal.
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
    // One close is expected although two clients left, since the second never logged in and so
    // caused no query to the shard.
    ASSERT_TRUE(shard.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
    // Ended sessions give their slots back; the count drops once the appliance has seen both closes.
    Bytes list;
    // Each try needs a fresh connection, because one that comes too early is closed by the
    // appliance and can't be used again. A try that gets the full list goes on to choose a shard,
    // which shows the whole login works and not just its first half.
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

// Five refusals in a row: their line once, or twice when a minute begins between them.
void ExpectOneLineAMinute(const std::vector<std::string>& lines, const std::string& expected) {
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 2u);
    // Lines are compared whole, so any other line captured in the meantime fails the test as well.
    for (const auto& line : lines) EXPECT_EQ(line, expected);
}

// A client's connections over its own limit are closed as they are accepted:
// one line for all of them, and none takes a session from the global cap.
TEST(ClientLimitsTest, ConnectionsOverTheAddressLimitAreClosedAtAcceptAndTakeNoSession) {
    GatewaySettings settings = GatewayHarness::FastSettings();
    settings.SessionsPerAddress = 2;
    GatewayHarness harness(2000, settings);
    harness.StartListener();
    auto& shard = harness.AddFake(Behaviour::Accept);
    harness.Register("a", "Alpha", shard.Port());

    std::vector<std::unique_ptr<TestClient>> held;
    for (uint8_t i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<TestClient>(harness.Port()));
        // Each client has its own last seed byte, so the two logins differ. Identical bytes could
        // be refused as a login already being forwarded, which is not the limit under test.
        SendLogin(*held.back(), {0x01, 0x02, 0x03, i});
        ASSERT_EQ(held.back()->Read(46).size(), 46u) << "session " << int{i} << " is being served";
    }
    Console::Capture capture;
    for (int i = 0; i < 5; ++i) {
        TestClient over(harness.Port());
        EXPECT_TRUE(over.WaitClosed()) << i;
    }
    ExpectOneLineAMinute(capture.Lines(), "[Gateway] Client session limit of 2 per address reached "
                                          "(QUORVEL_CLIENT_SESSIONS_PER_ADDRESS) by 127.0.0.1; its new connections "
                                          "are closed until others end");
    // Still the two held sessions: had the five refused connections been counted against the
    // global cap, even for a while after closing, the number could be higher.
    EXPECT_EQ(harness.Listener().Sessions().InUse(), 2u);

    held.pop_back();
    ASSERT_TRUE(shard.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
    Bytes list;
    // The loop stops at the first reply of any length, and the size check after it then fails on a
    // partial list. Empty reads lead to another try until the deadline.
    for (auto until = std::chrono::steady_clock::now() + 5s; list.empty() && std::chrono::steady_clock::now() < until;) {
        // Until the ended session's place is given back, a new connection is closed at accept.
        TestClient next(harness.Port());
        // A send may fail here because the appliance has already closed the connection. That is an
        // expected result while the place is still taken, so it leads to another try and not to a
        // failure.
        if (!next.TrySend({0x01, 0x02, 0x03, 0x09}) || !next.TrySend(AccountLogin())) continue;
        list = next.Read(46, 1s);
    }
    EXPECT_EQ(list.size(), 46u) << "an ended session gives its client's place back";
}

// Over its budget, a login is answered by the appliance itself and reaches no shard.
TEST(ClientLimitsTest, ALoginOverItsBudgetIsAnsweredBlockedWithoutAskingAnyShard) {
    GatewaySettings settings = GatewayHarness::FastSettings();
    // A budget of one is used up by the first login, so each of the five that follow within that
    // minute is over it.
    settings.Budgets.LoginsPerMinute = 1;
    GatewayHarness harness(2000, settings);
    harness.StartListener();
    auto& shard = harness.AddFake(Behaviour::Deny);
    harness.Register("a", "Alpha", shard.Port());

    TestClient first(harness.Port());
    SendLogin(first, {0x01, 0x02, 0x03, 0x01});
    // The shard's denial ends in 0x03, while the appliance's own refusal below ends in 0x02. The
    // second byte therefore tells which of the two answered.
    EXPECT_EQ(first.Read(2), (Bytes{0x82, 0x03}));
    Console::Capture capture;
    for (uint8_t i = 2; i < 7; ++i) {
        TestClient over(harness.Port());
        SendLogin(over, {0x01, 0x02, 0x03, i});
        EXPECT_EQ(over.Read(2), (Bytes{0x82, 0x02})) << int{i};
        EXPECT_TRUE(over.WaitClosed());
    }
    // The one login recorded is the first; the five refused ones left no trace at the shard.
    EXPECT_EQ(shard.Snapshot().Logins.size(), 1u);
    ExpectOneLineAMinute(capture.Lines(), "[Gateway] 127.0.0.1 is over 1 logins a minute "
                                          "(QUORVEL_CLIENT_LOGINS_PER_MINUTE); refused without asking the shards, "
                                          "one line a minute");
}

TEST(GatewayLimitsTest, QueriesOverTheShardConnectionCapFailAtOnceWithALine) {
    GatewaySettings settings = GatewayHarness::FastSettings();
    // Two shards are registered, so a single waiting session uses up the cap of 2 and the next
    // login finds nothing left for either query.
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
    // With both queries failed there is no list to send, and the client gets the same two bytes as
    // for a login that a shard denies.
    EXPECT_EQ(refused.Read(2), (Bytes{0x82, 0x03}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the capped queries fail at once";
    auto lines = capture.Lines();
    for (const char* name : {"Alpha", "Beta"}) {
        // The reason is logged on the line right after the failure, so the position of the failure
        // line is looked up first and then checked to have a successor before that one is read.
        const long failed = IndexOf(lines, std::string("[Gateway] Query FAILED ") + name);
        ASSERT_NE(failed, -1) << Joined(lines);
        ASSERT_LT(static_cast<size_t>(failed) + 1, lines.size());
        EXPECT_EQ(lines[failed + 1], "Outgoing shard connection limit of 2 reached (QUORVEL_MAX_SHARD_CONNECTIONS)");
    }
    // The single connection is the one the holding session opened; the refused login must not add
    // a second.
    EXPECT_EQ(alpha.Snapshot().Connections, 1) << "no connection was opened over the cap";

    holding->Send({0xA0, 0x00, 0x00});
    EXPECT_EQ(holding->Read(11), DefaultRelay());
    holding.reset();
    ASSERT_TRUE(beta.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
    // The session gives its connections back as it ends, just after closing them.
    Bytes list;
    // Retries wait 50ms between tries, 19 times at most, so just under a second besides the reads.
    // A 46-byte list, as when only one of the two connections is free again, also counts as too
    // early, because the goal is both shards.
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
    // The appliance is registered as a shard of itself. Without the guard a login would be
    // forwarded to its own listener, which would query the shards again, and so on.
    harness.Register("self", "Ourselves", harness.Port());
    harness.Register("o", "Other", other.Port());

    // Taken once the listener is running, so its own descriptors are part of the baseline and only
    // growth caused by the rounds shows up.
    const size_t before = OpenDescriptors();
    for (int round = 0; round < 3; ++round) {
        Console::Capture capture;
        TestClient client(harness.Port());
        SendLogin(client);
        auto list = client.Read(46);
        ASSERT_EQ(list.size(), 46u);
        // The byte at offset 5 is the number of shards listed, the last of the 6 bytes before the
        // first entry.
        EXPECT_EQ(list[5], 1) << "only the other shard is listed";
        client.Send({0xA0, 0x00, 0x00});
        EXPECT_EQ(client.Read(11), DefaultRelay());
        auto lines = capture.Lines();
        const long failed = IndexOf(lines, "[Gateway] Query FAILED Ourselves");
        ASSERT_NE(failed, -1) << Joined(lines);
        EXPECT_EQ(lines[failed + 1], "127.0.0.1:" + std::to_string(harness.Port()) +
                                         " is this appliance's own client login port; querying it would query "
                                         "ourselves");
        // Two shards are registered, so two entries are expected: the refused query to ourselves
        // is logged as entered too. A login that came back through the listener would add more.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "DEBUG: Entered QueryShardAuthAsync"), 2)
            << "one query per shard, none recursive: " << Joined(lines);
    }
    // One close for each of the three rounds. Waiting for them keeps connections that are still
    // being shut down out of the count that follows.
    ASSERT_TRUE(other.WaitFor([](const auto& o) { return o.ClosedByAppliance == 3; }));
    EXPECT_LE(OpenDescriptors(), before + 2) << "descriptors must stay flat";
}

// A loop through another host brings our own login back with other
// addresses; its bytes are all that stays the same.
TEST(SelfQueryTest, ALoginArrivingWhileTheSameBytesAreForwardedIsRefused) {
    GatewayHarness harness(1500);
    harness.StartListener();
    auto& fast = harness.AddFake(Behaviour::Accept);
    // This shard takes the login but never answers, which keeps the first login in forwarding
    // while the cases below run.
    auto& held = harness.AddFake(Behaviour::Silent);
    harness.Register("f", "Fast", fast.Port());
    harness.Register("h", "Held", held.Port());
    const Bytes login = Concat(LegacySeed(), AccountLogin());
    Bytes otherLogin = login;
    // Flipping the bits of one byte always changes it, so this login has the same length and
    // differs in a single place.
    otherLogin[10] ^= 0xFF;

    Console::Capture capture;
    TestClient first(harness.Port());
    first.Send(login);
    ASSERT_TRUE(held.WaitFor([](const auto& o) { return o.Logins.size() == 1; }));
    ASSERT_TRUE(fast.WaitFor([](const auto& o) { return o.Logins.size() == 1; }));
    // Fast's answer is read once its list is; Held's query still waits.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The refusal line names a shard that is still being waited for. Going on before Fast has
    // finished could put another name in it than the expected Held.
    while (!capture.Contains("RETURNING SUCCESS FOR Fast") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }

    struct Case {
        const char* Label;
        // A reference, so the logins must outlive the list of cases; both are locals of the test
        // declared before it.
        const Bytes& Sent;
        bool Refused;
    };
    const std::vector<Case> cases{{"the same bytes: our login come back", login, true},
                                  {"another login meanwhile", otherLogin, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        // Read anew for each case, since the login that is let through adds a connection of its
        // own.
        const int connectionsBefore = fast.Snapshot().Connections;
        TestClient looped(harness.Port());
        looped.Send(c.Sent);
        if (c.Refused) {
            Bytes extra;
            // Bytes that arrive before the close are collected in extra, which tells a silent
            // close from a refusal with an answer.
            EXPECT_TRUE(looped.WaitClosed(2s, &extra));
            EXPECT_TRUE(extra.empty()) << "closed without an answer";
            EXPECT_TRUE(capture.Contains(
                "[Gateway] Refused a login already being forwarded from this appliance (loop through Held?)"))
                << Joined(capture.Lines());
            EXPECT_EQ(fast.Snapshot().Connections, connectionsBefore) << "not fanned out again";
        } else {
            EXPECT_TRUE(fast.WaitFor([&](const auto& o) { return o.Connections == connectionsBefore + 1; }));
        }
    }

    EXPECT_EQ(first.Read(46).size(), 46u) << "the first login goes on once Held has timed out";
    // A second capture, because the first one already holds the refusal line from the cases above
    // and would make the last check fail.
    Console::Capture after;
    TestClient again(harness.Port());
    again.Send(login);
    // Held counts three logins: the first one, the differing one and this repeat. The refused copy
    // never reached it.
    EXPECT_TRUE(held.WaitFor([](const auto& o) { return o.Logins.size() == 3; }))
        << "the same bytes again once the first login's queries have ended";
    EXPECT_FALSE(after.Contains(
        "[Gateway] Refused a login already being forwarded from this appliance (loop through Held?)"));
}

// The guard itself, over many logins at once: every distinct login starts,
// each one's twin is refused while it is forwarded and starts once it is not.
TEST(SelfQueryTest, EachLoginIsRefusedOnlyWhileItsOwnTwinIsForwarded) {
    SelfQueryGuard guard;
    std::vector<RegisteredShardPtr> shards{std::make_shared<RegisteredShard>()};
    shards[0]->ShardName = "Held";
    SelfQueryGuard::QueriedShards queried(shards);
    // Enough logins to fill every stripe many times over.
    std::vector<Bytes> logins;
    for (int i = 0; i < 1000; ++i) {
        Bytes login = Concat(LegacySeed(), AccountLogin());
        // The index is spread over two bytes because 1000 values don't fit in one: 999 gives 0xE7
        // and 0x03. Each login is thus distinct.
        login[5] = static_cast<uint8_t>(i);
        login[6] = static_cast<uint8_t>(i >> 8);
        logins.push_back(login);
    }
    std::vector<SelfQueryGuard::Forwarding> forwarding;
    for (const Bytes& login : logins) {
        auto attempt = guard.BeginForwarding(login, queried);
        ASSERT_TRUE(attempt.Started);
        // A login counts as forwarded for as long as its Forwarding object lives. It is moved out
        // of the attempt, which is destroyed at the end of each pass and would otherwise end the
        // login at once.
        forwarding.push_back(std::move(*attempt.Started));
    }
    for (size_t i = 0; i < logins.size(); ++i) {
        // A copy in its own memory, so the match has to come from the content and not from the
        // address of the buffer.
        const Bytes twin = logins[i];
        auto attempt = guard.BeginForwarding(twin, queried);
        EXPECT_FALSE(attempt.Started) << i;
        EXPECT_EQ(attempt.SuspectedLoop, "Held");
    }
    // The odd ones end; only their twins may start now.
    std::vector<SelfQueryGuard::Forwarding> kept;
    for (size_t i = 0; i < forwarding.size(); ++i) {
        // Moving hands the running login over to the new vector. The clear() below then ends just
        // the odd ones, as the even elements left behind no longer own anything.
        if (i % 2 == 0) kept.push_back(std::move(forwarding[i]));
    }
    forwarding.clear();
    for (size_t i = 0; i < logins.size(); ++i) {
        auto attempt = guard.BeginForwarding(logins[i], queried);
        EXPECT_EQ(attempt.Started.has_value(), i % 2 == 1) << i;
    }
}

// Identical logins arriving on several threads at once: exactly one is forwarded.
TEST(SelfQueryTest, OfTwinsArrivingTogetherOnThreadsExactlyOneIsForwarded) {
    SelfQueryGuard guard;
    std::vector<RegisteredShardPtr> shards{std::make_shared<RegisteredShard>()};
    shards[0]->ShardName = "Held";
    SelfQueryGuard::QueriedShards queried(shards);
    const Bytes login = Concat(LegacySeed(), AccountLogin());
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> started{0};
        std::atomic<int> ready{0};
        // Declared outside the threads so that the winner's Forwarding outlives its thread. If it
        // ended there, a slower twin could start after it and the count would be 2. It is released
        // at the end of the round, which lets the next round use the same bytes.
        std::vector<std::optional<SelfQueryGuard::Forwarding>> held(4);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < held.size(); ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                // Each thread reports in and then spins until all four have, so the calls to the
                // guard fall as close together as possible.
                while (ready.load() < static_cast<int>(held.size())) {
                }
                auto attempt = guard.BeginForwarding(login, queried);
                if (attempt.Started) {
                    started.fetch_add(1);
                    // Each thread writes to its own element, so no lock is needed; the elements
                    // are left alone by the test until the threads are joined.
                    held[t] = std::move(attempt.Started);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(started.load(), 1) << "round " << round;
    }
}

// A player's retry of a login whose client has hung up: of retries arriving
// together on several threads exactly one takes the login over and is handed
// to its session; the others, and any retry while a client waits, are refused
// like a loop and keep their own connection.
TEST(SelfQueryTest, OfRetriesAfterTheClientHungUpExactlyOneTakesTheLoginOver) {
    SelfQueryGuard guard;
    std::vector<RegisteredShardPtr> shards{std::make_shared<RegisteredShard>()};
    shards[0]->ShardName = "Held";
    SelfQueryGuard::QueriedShards queried(shards);
    const Bytes login = Concat(LegacySeed(), AccountLogin());
    asio::io_context io;
    // Builds the callback that hands a client over. The socket is captured by reference and leaves
    // the caller's variable only when the callback runs, so a refused retry still has its open
    // connection. The port serves as a mark to tell later whose client was handed over.
    const auto handOver = [](tcp::socket& client, uint16_t port) {
        return [&client, port] {
            const tcp::endpoint from(asio::ip::make_address("127.0.0.1"), port);
            return HandedClient(client, PeerOrigin::Direct(from), AddressAdmission::Ticket());
        };
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto first = guard.BeginForwarding(login, queried);
        ASSERT_TRUE(first.Started);
        // Opened but never connected, which is enough here: the test only asks whether the socket
        // is still open in the caller's hands.
        tcp::socket early(io, tcp::v4());
        auto twin = guard.BeginForwarding(login, queried, handOver(early, 1));
        EXPECT_FALSE(twin.TookOver) << "the first client is still there";
        EXPECT_EQ(twin.SuspectedLoop, "Held");
        EXPECT_TRUE(early.is_open());

        // From here on the login is still being forwarded but nobody waits for its answer, the one
        // state in which a retry may take it over.
        first.Started->ClientGone();
        std::vector<tcp::socket> clients;
        for (int t = 0; t < 4; ++t) clients.emplace_back(io, tcp::v4());
        std::vector<SelfQueryGuard::ForwardAttempt> attempts(clients.size());
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (size_t t = 0; t < clients.size(); ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < static_cast<int>(clients.size())) {
                }
                // The ports run from 10 to 13, one for each thread, and the attempts are kept by
                // index so they can be matched with their sockets after the join.
                attempts[t] = guard.BeginForwarding(login, queried, handOver(clients[t], static_cast<uint16_t>(10 + t)));
            });
        }
        for (auto& thread : threads) thread.join();
        std::optional<size_t> taker;
        for (size_t t = 0; t < attempts.size(); ++t) {
            EXPECT_FALSE(attempts[t].Started);
            if (attempts[t].TookOver) {
                EXPECT_FALSE(taker) << "a second retry took the login over";
                taker = t;
            } else {
                EXPECT_EQ(attempts[t].SuspectedLoop, "Held");
            }
            // For the taker the socket has moved into the HandedClient, so its variable reads as
            // closed; for the other three it must still be open.
            EXPECT_EQ(clients[t].is_open(), !attempts[t].TookOver) << "only the taker gives its client up";
        }
        ASSERT_TRUE(taker);

        // End() finishes the forwarding and returns the client that took over, if there is one.
        // The port ties it to the winning thread: if thread 2 won, it is 12.
        std::optional<HandedClient> retry = first.Started->End();
        ASSERT_TRUE(retry) << "the taker is handed to the login's session";
        EXPECT_EQ(retry->Origin().Client.port(), 10 + *taker);
        // The new Forwarding is a temporary and ends with this statement, so the next round can
        // begin with the same bytes.
        EXPECT_TRUE(guard.BeginForwarding(login, queried).Started) << "ended: the same bytes start afresh";
    }
}

// The address check needs no connection: a shard on our port at one of this
// host's addresses is us, from whichever thread it is asked.
TEST(SelfQueryTest, TheOwnListenerIsRecognisedByPortAndHostAddressOnEveryThread) {
    SelfQueryGuard guard;
    // Listening on the any-address means that each address of this host leads to the listener,
    // which is why the cases below include more than one.
    guard.SetListening(asio::ip::address_v4::any(), 2593);
    // Stays empty on a host that has just loopback addresses; the case that needs it is then left
    // out.
    std::optional<asio::ip::address> hostAddress;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry && !hostAddress; entry = entry->ifa_next) {
            // An interface may have no address, so the pointer is checked before the family, and
            // the family before the cast to an IPv4 structure.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // The structure holds the address in network byte order, while address_v4 takes its
            // number in host order.
            const asio::ip::address_v4 address(ntohl(v4->sin_addr.s_addr));
            if (!address.is_loopback()) hostAddress = address;
        }
        ::freeifaddrs(list);
    }
    struct Case {
        std::string Address;
        int32_t Port;
        bool Own;
    };
    std::vector<Case> cases{{"127.0.0.1", 2593, true},     {"127.0.0.2", 2593, true}, {"0.0.0.0", 2593, true},
                            {"::ffff:127.0.0.1", 2593, true}, {"192.0.2.1", 2593, false}, {"127.0.0.1", 2594, false}};
    if (hostAddress) cases.push_back({hostAddress->to_string(), 2593, true});
    auto check = [&] {
        for (const Case& c : cases) {
            EXPECT_EQ(guard.IsOwnListener(asio::ip::make_address(c.Address), c.Port), c.Own) << c.Address << ":" << c.Port;
        }
    };
    check();
    // The same cases run again on a new thread, so an answer that depended on something set up
    // just for the first thread would show. The thread is joined before the locals it refers to go
    // away.
    std::thread other(check);
    other.join();
}

}  // namespace
}  // namespace quorvel::testing
