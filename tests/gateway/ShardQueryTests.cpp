#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "gateway/GatewayTestSupport.h"

namespace quorvel::testing {
namespace {

using Behaviour = FakeShard::Behaviour;

// The loopback PublicIp sends the query to a port on this machine, where the fakes listen. The id
// is derived from the name, so "Alpha" gets "Alpha-id"; fields not set here keep their defaults.
RegisteredShardPtr ShardAt(const std::string& name, uint16_t port) {
    auto shard = std::make_shared<RegisteredShard>();
    shard->ShardId = name + "-id";
    shard->ShardName = name;
    shard->PublicIp = asio::ip::address_v4::loopback();
    shard->LoginPort = port;
    return shard;
}

// Result is empty when the query gave up. Otherwise it owns the open shard connection, which lives
// as long as this struct does.
struct QueryRun {
    std::optional<AcceptedShard> Result;
    std::vector<std::string> Lines;
    std::chrono::milliseconds Elapsed;
};

// Blocks the test thread until the query ends, so the harness's io_context has to be run by some
// other thread. The query gets a strand of its own, and the harness's shutdown object is passed in
// so that a test can end it early.
QueryRun RunQuery(GatewayHarness& harness, const RegisteredShardPtr& shard, const Bytes& loginBytes,
                  const std::function<void()>& whileRunning = {}) {
    // The capture has to exist before the coroutine is spawned, since the query may print its
    // first line at once on another thread.
    Console::Capture capture;
    auto start = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(asio::make_strand(harness.Io()),
                                 harness.Listener().QueryShardAuthAsync(shard, loginBytes, harness.GetShutdown()),
                                 asio::use_future);
    // Called on the test thread once the query is spawned, so the callback can wait for the fake
    // to reach some state and then act on a live query.
    if (whileRunning) whileRunning();
    // EXPECT is used because ASSERT needs a function that returns void. The twenty seconds exceed
    // the deadlines that tests here expect to run out.
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    // get() moves the result out of the future and rethrows any exception that escaped the
    // coroutine, which would then fail the test.
    QueryRun run{future.get(), {}, {}};
    run.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.Lines = capture.Lines();
    return run;
}

TEST(ShardQueryTest, EachShardAnswerGivesItsResultAndItsLines) {
    // One row describes a fake's behaviour and what the query must make of it. Answer comes last
    // with a default, so rows content with the usual list can leave it out.
    struct Case {
        const char* Label;
        Behaviour Shard;
        bool Accepted;
        std::vector<std::string> LinesAfterHandshake;  // exact, up to the failure line
        const char* FailureText;                       // in the description after "Query FAILED", or null
        bool ApplianceCloses;                          // the fake sees its connection closed by the appliance
        Bytes Answer = {};                             // the fake's server list, when not the usual one
    };
    // The two bytes after the id are a big-endian length that counts the whole packet: 5 means id,
    // length and two body bytes, 0x01 and 0x02.
    const Bytes versionRequestWithBody{0xBD, 0x00, 0x05, 0x01, 0x02};
    // A list's announced length includes the three bytes already read, so 46 (a 6-byte header and
    // one 40-byte entry) leaves 43 to read, and 86 (two entries) leaves 83. VersionRequestFirst
    // sends one 0xBD packet before Answer, which is why an Answer that itself starts with 0xBD
    // gives two such lines. In the last row the length 9 promises six body bytes but one arrives,
    // so the read waits until the deadline.
    const std::vector<Case> cases{
        {"server list accepted",
         Behaviour::Accept,
         true,
         {"Received byte 0xA8", "Packet Length: 46", "About to read 43 bytes", "Finished reading 43 bytes",
          "RETURNING SUCCESS FOR Alpha"},
         nullptr,
         false},
        {"length of three reads nothing more",
         Behaviour::AnnounceLength3,
         true,
         {"Received byte 0xA8", "Packet Length: 3", "RETURNING SUCCESS FOR Alpha"},
         nullptr,
         false},
        {"denial 82 03", Behaviour::Deny, false, {"Received byte 0x82", "Expected 0xA8 but got 0x82"}, nullptr, true},
        {"silent shard hits the deadline",
         Behaviour::Silent,
         false,
         {"[Gateway] Query FAILED Alpha"},
         "deadline passed",
         true},
        {"closes half-way through the announced length",
         Behaviour::CloseHalfway,
         false,
         {"Received byte 0xA8", "Packet Length: 46", "About to read 43 bytes", "[Gateway] Query FAILED Alpha"},
         "End of file",
         false},
        {"a header that arrives in pieces is read whole",
         Behaviour::HeaderInPieces,
         true,
         {"Received byte 0xA8", "Packet Length: 46", "About to read 43 bytes", "Finished reading 43 bytes",
          "RETURNING SUCCESS FOR Alpha"},
         nullptr,
         false},
        {"closes after the id",
         Behaviour::IdThenClose,
         false,
         {"Received byte 0xA8", "[Gateway] Query FAILED Alpha"},
         "while reading the server list length",
         false},
        {"one deadline covers the whole list, however steadily it trickles",
         Behaviour::Trickle,
         false,
         {"Received byte 0xA8", "Packet Length: 46", "About to read 43 bytes", "[Gateway] Query FAILED Alpha"},
         "deadline passed",
         true},
        {"Sphere's client version request before its list is skipped",
         Behaviour::VersionRequestFirst,
         true,
         {"Received byte 0xBD", "Received byte 0xA8", "Packet Length: 86", "About to read 83 bytes",
          "Finished reading 83 bytes", "RETURNING SUCCESS FOR Alpha"},
         nullptr,
         false,
         SphereServerList()},
        {"several version requests, one with a body, are all skipped",
         Behaviour::VersionRequestFirst,
         true,
         {"Received byte 0xBD", "Received byte 0xBD", "Received byte 0xA8", "Packet Length: 46",
          "About to read 43 bytes", "Finished reading 43 bytes", "RETURNING SUCCESS FOR Alpha"},
         nullptr,
         false,
         Concat(versionRequestWithBody, ShardServerList())},
        {"a denial after the version request still ends the query",
         Behaviour::VersionRequestFirst,
         false,
         {"Received byte 0xBD", "Received byte 0x82", "Expected 0xA8 but got 0x82"},
         nullptr,
         true,
         {0x82, 0x03}},
        {"a version request cut short fails",
         Behaviour::VersionRequestFirst,
         false,
         {"Received byte 0xBD", "Received byte 0xBD", "[Gateway] Query FAILED Alpha"},
         "while reading a packet body (deadline passed)",
         true,
         {0xBD, 0x00, 0x09, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        // A fresh harness per row keeps the fake's counters and the console lines apart. The 600
        // ms deadline keeps the waiting rows short, yet long enough to tell from an immediate
        // failure.
        GatewayHarness harness(/*shardQueryTimeoutMs=*/600);
        auto& fake = harness.AddFake(c.Shard);
        // Set before RunQuery, because the fake needs its answer ready when the query connects.
        if (!c.Answer.empty()) fake.ServerList = c.Answer;
        auto shard = ShardAt("Alpha", fake.Port());
        auto run = RunQuery(harness, shard, Concat(LegacySeed(), AccountLogin()));

        EXPECT_EQ(run.Result.has_value(), c.Accepted);
        std::vector<std::string> expected{"DEBUG: Entered QueryShardAuthAsync",
                                          "[Gateway] Querying Alpha 127.0.0.1:" + std::to_string(fake.Port()),
                                          "Connected!", "Handshake sent!"};
        expected.insert(expected.end(), c.LinesAfterHandshake.begin(), c.LinesAfterHandshake.end());
        // Must stop the test when lines are missing: the iterator arithmetic below would otherwise
        // run past the end of Lines.
        ASSERT_GE(run.Lines.size(), expected.size()) << Joined(run.Lines);
        // Only the leading lines are compared exactly, because the failure description that may
        // follow is free text.
        EXPECT_EQ(std::vector<std::string>(run.Lines.begin(), run.Lines.begin() + expected.size()), expected)
            << Joined(run.Lines);
        if (c.FailureText) {
            // The search starts after the exact lines, so a match can only come from the
            // description.
            EXPECT_NE(Joined(std::vector<std::string>(run.Lines.begin() + expected.size(), run.Lines.end()))
                          .find(c.FailureText),
                      std::string::npos)
                << Joined(run.Lines);
            // A shard that closes ends the query early, so those two rows have no lower bound. The
            // other failing rows must use up the full 600 ms, which shows that the deadline ended
            // them.
            const bool closes = c.Shard == Behaviour::CloseHalfway || c.Shard == Behaviour::IdThenClose;
            EXPECT_GE(run.Elapsed, closes ? 0ms : 600ms);
            EXPECT_LT(run.Elapsed, 3000ms);
        } else {
            EXPECT_EQ(Joined(run.Lines).find("Query FAILED"), std::string::npos) << Joined(run.Lines);
        }
        EXPECT_EQ(Joined(run.Lines).find("closed the connection at once"), std::string::npos)
            << "the hint is only for a shard that sent nothing at all: " << Joined(run.Lines);
        if (c.Accepted) {
            ASSERT_TRUE(run.Result);
            // Compares the shared pointers, not the contents, so an equal copy of the record would
            // fail.
            EXPECT_EQ(run.Result->Shard, shard) << "the shared record, not a copy";
            EXPECT_TRUE(run.Result->Connection.is_open());
        }
        if (c.ApplianceCloses) {
            // The fake notices the close on its own time, possibly after the query has returned,
            // so the test waits for it instead of reading a snapshot.
            EXPECT_TRUE(fake.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }))
                << "the query must close the connection it gives up on";
        }
    }
}

// The fake is told how many login bytes to expect and records the size of its first read. Seed and
// login written separately could reach it as a shorter first read, even though the collected bytes
// would still match.
TEST(ShardQueryTest, ReplaysTheLoginBytesInOneWrite) {
    for (const Bytes& seed : {LegacySeed(), NewSeed()}) {
        const Bytes loginBytes = Concat(seed, AccountLogin());
        SCOPED_TRACE(loginBytes.size());
        GatewayHarness harness;
        auto& fake = harness.AddFake(Behaviour::Accept, loginBytes.size());
        auto run = RunQuery(harness, ShardAt("Alpha", fake.Port()), loginBytes);
        ASSERT_TRUE(run.Result);
        auto seen = fake.Snapshot();
        ASSERT_EQ(seen.Logins.size(), 1u);
        EXPECT_EQ(seen.Logins[0], loginBytes);
        EXPECT_EQ(seen.FirstReadSizes[0], loginBytes.size());
    }
}

// The fake sends the relay directly behind the list, so a query that read greedily would swallow
// bytes the next stage needs. Three entries make 6 + 3 * 40 = 126 bytes, of which 123 remain after
// the id and length.
TEST(ShardQueryTest, AcceptedConnectionHoldsEverythingAfterTheServerList) {
    GatewayHarness harness;
    auto& fake = harness.AddFake(Behaviour::AcceptPipelined);
    fake.ServerList = ShardServerList(3);
    auto run = RunQuery(harness, ShardAt("Alpha", fake.Port()), Concat(LegacySeed(), AccountLogin()));
    ASSERT_TRUE(run.Result);
    EXPECT_NE(IndexOf(run.Lines, "About to read 123 bytes"), -1);
    Bytes next(11);
    // Blocks until all 11 bytes have arrived and throws if the connection ends first.
    asio::read(run.Result->Connection, asio::buffer(next));
    EXPECT_EQ(next, DefaultRelay()) << "the query read past the end of the server list";
}

// With a 10-second deadline, finishing in under 2 seconds shows that the refusal itself ended the
// query. No "Connected!" line is printed, so the failure line comes third.
TEST(ShardQueryTest, RefusedConnectionFailsAtOnce) {
    GatewayHarness harness(/*shardQueryTimeoutMs=*/10000);
    const uint16_t port = RefusingPort();
    auto run = RunQuery(harness, ShardAt("Gone", port), Concat(LegacySeed(), AccountLogin()));
    EXPECT_FALSE(run.Result);
    EXPECT_LT(run.Elapsed, 2000ms) << "a refusal must not wait for the deadline";
    ASSERT_GE(run.Lines.size(), 4u) << Joined(run.Lines);
    EXPECT_EQ(run.Lines[0], "DEBUG: Entered QueryShardAuthAsync");
    EXPECT_EQ(run.Lines[1], "[Gateway] Querying Gone 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(run.Lines[2], "[Gateway] Query FAILED Gone");
    auto description = Joined(std::vector<std::string>(run.Lines.begin() + 3, run.Lines.end()));
    EXPECT_NE(description.find("Connection refused"), std::string::npos) << description;
    EXPECT_NE(description.find("connecting"), std::string::npos) << "the text says where it arose: " << description;
    EXPECT_NE(description.find("ShardLoginQuery.cpp"), std::string::npos) << description;
    EXPECT_EQ(description.find("closed the connection at once"), std::string::npos) << "never connected: no hint";
}

// The hint must be the very last line. The failure line, at least one line of description and the
// hint account for the minimum of failed + 3 lines.
TEST(ShardQueryTest, ShardClosingAtOnceGetsAHintAfterTheFailureLines) {
    GatewayHarness harness(/*shardQueryTimeoutMs=*/5000);
    auto& fake = harness.AddFake(Behaviour::CloseAtOnce);
    auto run = RunQuery(harness, ShardAt("Banning", fake.Port()), Concat(LegacySeed(), AccountLogin()));
    EXPECT_FALSE(run.Result);
    EXPECT_LT(run.Elapsed, 2000ms);
    const long failed = IndexOf(run.Lines, "[Gateway] Query FAILED Banning");
    ASSERT_NE(failed, -1) << Joined(run.Lines);
    ASSERT_GE(run.Lines.size(), static_cast<size_t>(failed) + 3) << "failure text, then the hint: " << Joined(run.Lines);
    EXPECT_EQ(run.Lines.back(),
              "[Gateway] Banning closed the connection at once; is the appliance's address limited or banned there?");
    // Third place, after the entry and "Querying" lines, shows that the connection was made before
    // the shard closed it.
    EXPECT_EQ(IndexOf(run.Lines, "Connected!"), 2);
}

// The deadline is 30 seconds and the bound 5, so only the shutdown request can end the query in
// time.
TEST(ShardQueryTest, ShutdownEndsAWaitingQuery) {
    GatewayHarness harness(/*shardQueryTimeoutMs=*/30000);
    auto& fake = harness.AddFake(Behaviour::Silent);
    auto run = RunQuery(harness, ShardAt("Alpha", fake.Port()), Concat(LegacySeed(), AccountLogin()), [&] {
        // Waiting for the login to arrive makes sure the request hits a query that is already
        // waiting for the answer. A failed ASSERT here leaves only the lambda, not the test.
        ASSERT_TRUE(fake.WaitFor([](const auto& o) { return o.Logins.size() == 1; }));
        harness.GetShutdown().Request();
    });
    EXPECT_FALSE(run.Result);
    EXPECT_LT(run.Elapsed, 5000ms);
    EXPECT_NE(IndexOf(run.Lines, "[Gateway] Query FAILED Alpha"), -1) << Joined(run.Lines);
    EXPECT_TRUE(fake.WaitFor([](const auto& o) { return o.ClosedByAppliance == 1; }));
}

TEST(ShardQueryTest, PortOutsideTheRangeFailsWithTheLines) {
    GatewayHarness harness;
    auto shard = ShardAt("Odd", 0);
    shard->LoginPort = 70000;
    auto run = RunQuery(harness, shard, Concat(LegacySeed(), AccountLogin()));
    EXPECT_FALSE(run.Result);
    ASSERT_GE(run.Lines.size(), 3u) << ::testing::PrintToString(run.Lines);
    // The line that names the shard comes before its failure, as for every other failure.
    EXPECT_EQ(run.Lines[1], "[Gateway] Querying Odd 127.0.0.1:70000");
    EXPECT_EQ(run.Lines[2], "[Gateway] Query FAILED Odd");
}

}  // namespace
}  // namespace quorvel::testing
