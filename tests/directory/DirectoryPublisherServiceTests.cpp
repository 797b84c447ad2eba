/*
 * Runs the directory publisher service against a local fake HTTPS server and checks what it sends
 * and which console lines it prints. The fixture prepares certificates, a key store and a console
 * capture; a helper runs the service on its own I/O thread and stops it through the shutdown
 * signal. Most tests follow one path: set the config, start the publisher, wait for the expected
 * lines, stop it, then compare the lines and the recorded requests. The config must be complete
 * before the publisher starts, because the service runs on another thread from then on. Only the
 * key store file is changed while the service runs.
 */
#include "directory/DirectoryPublisherService.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Console.h"
#include "directory/DirectoryPayloadBuilder.h"
#include "federation/FileKeyStore.h"
#include "directory/FakeDirectoryServer.h"
#include "support/TempDirectory.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeDirectoryServer;
using Options = FakeDirectoryServer::Options;

// The console lines are compared as whole text, so a changed message in the service must be
// changed here too. The two prefixes stand before a variable error text.
constexpr const char* Started = "[Directory] Publisher service started.";
constexpr const char* Stopped = "[Directory] Publisher service stopped.";
constexpr const char* Successful = "[Directory] Quorvel update successful.";
constexpr const char* EndpointNotConfigured = "[Directory] Quorvel endpoint not configured.";
constexpr const char* KeyNotConfigured = "[Directory] Quorvel API key not configured.";
constexpr const char* ExceptionPrefix = "[Directory] Quorvel exception: ";
constexpr const char* PublishFailedPrefix = "[Directory] Publish failed: ";

constexpr const char* GoodKey = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

// A key store, and the payload it must arrive as, written independently of the serializer.
constexpr const char* Store =
    "{\"Appliance\": {\"ApplianceId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\", \"ApplianceName\": \"North Gate\", "
    "\"Description\": \"Zo\xC3\xAB's\", \"Website\": null, \"PublicHost\": \"login.example.org\"}, "
    "\"Shards\": {\"alpha\": {\"ShardName\": \"Alpha \xE2\x98\x83\", \"Enabled\": false, \"CurrentPlayers\": 3}}}";
// Shows the defaults as well: Discord is absent in the store and arrives as "", the null Website
// stays null, and the shard's Enabled flag is not sent.
constexpr const char* ExpectedPayload =
    "{\"Appliance\": {\"ApplianceId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\", \"ApplianceName\": \"North Gate\", "
    "\"Description\": \"Zo\xC3\xAB's\", \"Website\": null, \"Discord\": \"\", \"PublishDirectory\": false, "
    "\"PublicHost\": \"login.example.org\"}, "
    "\"Shards\": [{\"ShardId\": \"alpha\", \"ShardName\": \"Alpha \xE2\x98\x83\", \"Description\": \"\", "
    "\"Website\": \"\", \"Discord\": \"\", \"Era\": \"\", \"Ruleset\": \"\", \"Online\": false, "
    "\"CurrentPlayers\": 3, \"LastHeartbeatUtc\": null, \"PublishDirectory\": true}], "
    "\"TotalPlayers\": 3, \"OnlineShards\": 0, \"RegisteredShards\": 1}";

// StartAsync on a strand of its own I/O thread, as the spine runs it.
class RunningPublisher {
public:
    RunningPublisher(const ProxyConfig& config, DirectoryPublisherTiming timing)
        : keys_(config.FederationKeysFile), builder_(config, keys_), service_(config, builder_, pool_, timing) {
        // This only queues the service; it starts running when the thread below calls run(). The
        // completion handler receives a null exception_ptr when the coroutine ends without
        // throwing, and that is what Stop() tests for.
        asio::co_spawn(asio::make_strand(io_), service_.StartAsync(shutdown_),
                       [this](std::exception_ptr error) { ended_.set_value(error); });
        thread_ = std::thread([this] { io_.run(); });
    }
    // Also covers a test that leaves early through a failed ASSERT and has not called Stop(). The
    // thread must be joined here, since destroying a joinable std::thread ends the process.
    ~RunningPublisher() {
        shutdown_.Request();
        // If the service does not end within 30 s, stopping the context makes run() return, so the
        // join cannot hang the whole test run.
        if (result_.wait_for(30s) != std::future_status::ready) io_.stop();
        thread_.join();
    }
    RunningPublisher(const RunningPublisher&) = delete;
    RunningPublisher& operator=(const RunningPublisher&) = delete;

    // Requests shutdown; true when the service then ended normally within `limit`.
    bool Stop(std::chrono::milliseconds limit = 10s) {
        shutdown_.Request();
        // A false result means the service is still running; the destructor then waits for it
        // again.
        if (result_.wait_for(limit) != std::future_status::ready) return false;
        // The future is shared, so its result can be read here and still be waited on in the
        // destructor.
        return result_.get() == nullptr;
    }

private:
    asio::io_context io_;
    // Declared before service_, whose constructor is given the pool, the config and the builder.
    // Declaration order is also initialization order, so moving these members would hand over
    // objects that do not exist yet.
    BlockingPool pool_{2};
    FileKeyStore keys_;
    DirectoryPayloadBuilder builder_;
    DirectoryPublisherService service_;
    Shutdown shutdown_;
    std::promise<std::exception_ptr> ended_;
    // Must follow ended_, whose future it takes over.
    std::shared_future<std::exception_ptr> result_ = ended_.get_future().share();
    // Started in the constructor body, after every other member is ready for the I/O thread to
    // use.
    std::thread thread_;
};

class DirectoryPublisherTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one set of certificates. The variable is
    // set before any test starts a client.
    static void SetUpTestSuite() {
        pki_ = new testing::TempDirectory("quorvel-pki");
        FakeDirectoryServer::MakePki(pki_->Path());
        // The only trust the client gets is OpenSSL's standard variable.
        ::setenv("SSL_CERT_FILE", (pki_->Path() / "ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    DirectoryPublisherTest() {
        config_.FederationKeysFile = temp_.File("federation_keys.json");
        config_.DirectoryApiKey = GoodKey;
        WriteStore(Store);
    }

    void WriteStore(const std::string& text) {
        std::ofstream out(config_.FederationKeysFile, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // Without a key of its own the server gets the one in config_ at this moment, so a test that
    // changes DirectoryApiKey does so before calling this. The server works with the certificates
    // of the suite and the temporary directory of the test.
    std::unique_ptr<FakeDirectoryServer> StartServer(Options options) {
        if (options.ApiKey.empty()) options.ApiKey = config_.DirectoryApiKey;
        return std::make_unique<FakeDirectoryServer>(pki_->Path(), temp_.Path(), options);
    }

    // A fresh capture for the next case of a table (captures do not nest).
    void ResetCapture() {
        capture_.reset();
        capture_.emplace();
    }
    std::vector<std::string> Lines() const { return capture_->Lines(); }
    size_t Count(const std::string& line) const {
        auto lines = Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : Lines()) {
            // Searching backwards from position 0 can only match at the start of the line, which
            // makes this a cheap starts-with test.
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
    // Waits (up to a limit far beyond any expected delay) until `condition` holds.
    bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    std::string Dump() const {
        std::string text;
        for (const auto& line : Lines()) text += "\n  " + line;
        return text;
    }

    static testing::TempDirectory* pki_;
    testing::TempDirectory temp_{"quorvel-publisher"};
    ProxyConfig config_;
    // Filled at construction, so the capture is in place before a test body starts a publisher.
    std::optional<Console::Capture> capture_{std::in_place};
};

testing::TempDirectory* DirectoryPublisherTest::pki_ = nullptr;

TEST_F(DirectoryPublisherTest, PostsThePayloadAtStartAndReportsSuccess) {
    auto server = StartServer(Options().Answer(200).Expect(ExpectedPayload));
    config_.DirectoryEndpoint = server->Url("localhost");
    {
        // The default timing waits 300 s between attempts, so exactly one attempt falls within the
        // test.
        RunningPublisher publisher(config_, {});
        ASSERT_TRUE(WaitUntil([&] { return Count(Successful) == 1; })) << Dump();
        ASSERT_TRUE(publisher.Stop());
    }
    // Compared after the publisher has stopped, when no further line can be added.
    EXPECT_EQ(Lines(), (std::vector<std::string>{Started, Successful, Stopped}));
    auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["problems"], Json::Value::array()) << requests[0].dump();
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["apiKey"], GoodKey);
    EXPECT_EQ(requests[0]["serverName"], "localhost");
}

// Any 2xx status counts as success, and its body is not printed. Other statuses give two lines,
// the status and then the body, even when the body is empty. A 301 is reported as a failure and
// not followed.
TEST_F(DirectoryPublisherTest, AnswerStatusDecidesTheOutcomeLines) {
    struct Case {
        int status;
        std::string body;
        std::vector<std::string> outcome;
    } cases[] = {
        {204, "", {Successful}},
        {299, "fine", {Successful}},
        {403, "denied", {"[Directory] Quorvel update failed: 403", "denied"}},
        {500, "", {"[Directory] Quorvel update failed: 500", ""}},
        {301, "moved", {"[Directory] Quorvel update failed: 301", "moved"}},
        {401, "bad key \xE2\x98\x83", {"[Directory] Quorvel update failed: 401", "bad key \xE2\x98\x83"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        testing::TempDirectory work("quorvel-publisher-case");
        FakeDirectoryServer server(pki_->Path(), work.Path(),
                                   Options().Key(GoodKey).Answer(c.status, c.body).Expect(ExpectedPayload));
        config_.DirectoryEndpoint = server.Url();
        ResetCapture();
        {
            RunningPublisher publisher(config_, {});
            // One line for the start plus the outcome: for 403 that is 1 + 2 = 3 lines. Waiting
            // for the full number keeps the stop from cutting off the second line.
            ASSERT_TRUE(WaitUntil([&] { return Lines().size() >= 1 + c.outcome.size(); })) << Dump();
            ASSERT_TRUE(publisher.Stop());
        }
        std::vector<std::string> expected{Started};
        expected.insert(expected.end(), c.outcome.begin(), c.outcome.end());
        expected.push_back(Stopped);
        EXPECT_EQ(Lines(), expected);
        auto requests = server.Requests();
        // One request per case also shows that a failed answer is not retried before the next
        // interval.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["problems"], Json::Value::array()) << requests[0].dump();
    }
}

TEST_F(DirectoryPublisherTest, SilentServiceGivesOneExceptionLinePerAttemptAndTheNextAttemptFollows) {
    auto server = StartServer(Options().NeverAnswer());
    config_.DirectoryEndpoint = server->Url();
    {
        // Short times let two full attempts fit into about a second: each runs 300 ms into the
        // limit, with a wait of 200 ms after it.
        RunningPublisher publisher(config_, {.RequestLimit = 300ms, .Interval = 200ms});
        ASSERT_TRUE(WaitUntil([&] { return LinesStartingWith(ExceptionPrefix).size() >= 2; })) << Dump();
        ASSERT_TRUE(publisher.Stop());
    }
    auto lines = Lines();
    // The start line, at least two exceptions and the stop line make four.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), Started);
    EXPECT_EQ(lines.back(), Stopped);
    // The stop may cut one more attempt short; every earlier one ran into the limit.
    auto exceptions = LinesStartingWith(ExceptionPrefix);
    // The bound leaves out the last exception, whose text may speak of the shutdown instead of the
    // limit.
    for (size_t i = 0; i + 1 < exceptions.size(); ++i) {
        EXPECT_EQ(exceptions[i], std::string(ExceptionPrefix) + "No answer within 300 ms.");
    }
    EXPECT_EQ(lines.size(), 2 + exceptions.size()) << Dump();
    auto requests = server->Requests();
    EXPECT_GE(requests.size(), 2u);
    // Each request the server saw ended in one exception line. There may be one line more than
    // requests, when the stop came before the last request arrived.
    EXPECT_LE(requests.size(), exceptions.size());
}

// Two separate checks are covered: the chain must lead to the suite's CA, and the certificate must
// name the host or address in the URL. The "elsewhere" rows differ only in the kind of host, which
// changes the wording of the refusal.
TEST_F(DirectoryPublisherTest, CertificateMustBeTrustedAndNameTheHost) {
    struct Case {
        const char* certificate;
        const char* host;
        const char* refusal;  // null: delivered
    } cases[] = {
        {"rogue", "localhost", "unable to get local issuer certificate"},
        {"elsewhere", "localhost", "hostname mismatch"},
        {"elsewhere", "127.0.0.1", "IP address mismatch"},
        {"server", "127.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " at " + c.host);
        testing::TempDirectory work("quorvel-publisher-case");
        FakeDirectoryServer server(pki_->Path(), work.Path(),
                                   Options().Use(c.certificate).Key(GoodKey).Expect(ExpectedPayload));
        config_.DirectoryEndpoint = server.Url(c.host);
        ResetCapture();
        {
            RunningPublisher publisher(config_, {});
            ASSERT_TRUE(WaitUntil([&] { return Lines().size() >= 2; })) << Dump();
            ASSERT_TRUE(publisher.Stop());
        }
        auto lines = Lines();
        ASSERT_EQ(lines.size(), 3u) << Dump();
        auto requests = server.Requests();
        if (c.refusal == nullptr) {
            EXPECT_EQ(lines[1], Successful);
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0]["problems"], Json::Value::array()) << requests[0].dump();
            EXPECT_TRUE(requests[0]["serverName"].is_null()) << "no SNI for an address";
        } else {
            EXPECT_EQ(lines[1], std::string(ExceptionPrefix) + "The certificate of " + c.host +
                                    " was refused: " + c.refusal + ".");
            // The refusal comes during the TLS handshake, before the request with the API key and
            // payload is written.
            EXPECT_TRUE(requests.empty()) << "nothing may be delivered";
        }
    }
}

TEST_F(DirectoryPublisherTest, UnusableEndpointsGiveTheExceptionLine) {
    // A port nothing listens on.
    int closedPort = 0;
    {
        asio::io_context io;
        // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
        // so a later connection to that port is refused.
        asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        closedPort = probe.local_endpoint().port();
    }
    struct Case {
        std::string endpoint;
        std::string message;
    } cases[] = {
        {"directory service", "The endpoint is not a valid absolute URL."},
        {"http://127.0.0.1:1/api/directory/appliance", "The endpoint must be an https URL."},
        {"ftp://127.0.0.1/x", "The endpoint must be an https URL."},
        {"https:///api/directory/appliance", "The endpoint URL has no usable host."},
        {"https://localhost:99999/", "The endpoint URL has an invalid port."},
        {"https://localhost:0/", "The endpoint URL has an invalid port."},
        {"https://127.0.0.1:" + std::to_string(closedPort) + "/",
         "Connecting to 127.0.0.1:" + std::to_string(closedPort) + " failed: Connection refused"},
        {"https://no-such-host.invalid/", ""},
    };
    // Every row must give one exception line between start and stop, whether the URL is refused
    // outright or the lookup or connection fails. Port 99999 is above the 65535 limit, and port 0
    // is refused as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        config_.DirectoryEndpoint = c.endpoint;
        ResetCapture();
        {
            RunningPublisher publisher(config_, {});
            ASSERT_TRUE(WaitUntil([&] { return Lines().size() >= 2; })) << Dump();
            ASSERT_TRUE(publisher.Stop());
        }
        auto lines = Lines();
        ASSERT_EQ(lines.size(), 3u);
        // The reason for a failed lookup depends on the system's resolver, so only the fixed
        // beginning of the line is compared.
        if (c.message.empty()) {
            EXPECT_EQ(lines[1].rfind(std::string(ExceptionPrefix) + "Looking up no-such-host.invalid failed: ", 0), 0u)
                << lines[1];
        } else {
            EXPECT_EQ(lines[1], ExceptionPrefix + c.message);
        }
    }
}

// White space alone counts as not configured. The message must repeat in each cycle, so three of
// them are awaited at a short interval.
TEST_F(DirectoryPublisherTest, BlankEndpointIsReportedEveryCycleAndNothingIsSent) {
    config_.DirectoryEndpoint = " \t ";
    {
        RunningPublisher publisher(config_, {.Interval = 50ms});
        ASSERT_TRUE(WaitUntil([&] { return Count(EndpointNotConfigured) >= 3; })) << Dump();
        ASSERT_TRUE(publisher.Stop());
    }
    auto lines = Lines();
    EXPECT_EQ(lines.front(), Started);
    EXPECT_EQ(lines.back(), Stopped);
    // Apart from the first and last line, each line is this message, so no attempt was made and no
    // other error was printed.
    EXPECT_EQ(Count(EndpointNotConfigured), lines.size() - 2) << Dump();
}

// The endpoint is valid and a server listens there, so the missing key is the only thing that can
// hold the request back.
TEST_F(DirectoryPublisherTest, WithoutAnApiKeyNothingLeavesTheAppliance) {
    auto server = StartServer(Options());
    config_.DirectoryEndpoint = server->Url();
    for (const char* key : {"", "   "}) {
        config_.DirectoryApiKey = key;
        ResetCapture();
        {
            RunningPublisher publisher(config_, {.Interval = 50ms});
            ASSERT_TRUE(WaitUntil([&] { return Count(KeyNotConfigured) >= 2; })) << Dump();
            ASSERT_TRUE(publisher.Stop());
        }
        auto lines = Lines();
        EXPECT_EQ(Count(KeyNotConfigured), lines.size() - 2) << Dump();
    }
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(DirectoryPublisherTest, ApiKeyThatCannotBeAHeaderIsRefusedBeforeSending) {
    // A carriage return and line feed inside the value would end the header and begin another one,
    // so the key must be refused as a whole and not sent in part.
    config_.DirectoryApiKey = std::string(GoodKey) + "\r\nX-Injected: 1";
    auto server = StartServer(Options());
    config_.DirectoryEndpoint = server->Url();
    {
        RunningPublisher publisher(config_, {});
        ASSERT_TRUE(WaitUntil([&] { return LinesStartingWith(ExceptionPrefix).size() == 1; })) << Dump();
        ASSERT_TRUE(publisher.Stop());
    }
    EXPECT_EQ(LinesStartingWith(ExceptionPrefix),
              std::vector<std::string>{std::string(ExceptionPrefix) +
                                       "The header X-Quorvel-ApiKey holds characters a header cannot carry."});
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(DirectoryPublisherTest, UnreadableKeyStoreFailsEachCycleAndTheServiceGoesOn) {
    // The JSON breaks off after the colon, so the store cannot be parsed.
    WriteStore("{\"Shards\": ");
    auto server = StartServer(Options().Expect(ExpectedPayload));
    config_.DirectoryEndpoint = server->Url();
    {
        RunningPublisher publisher(config_, {.Interval = 50ms});
        ASSERT_TRUE(WaitUntil([&] { return LinesStartingWith(PublishFailedPrefix).size() >= 3; })) << Dump();
        // The payload is built before a connection is made, so a failed build leaves the server
        // without a request.
        EXPECT_TRUE(server->Requests().empty());
        for (const auto& line : LinesStartingWith(PublishFailedPrefix)) {
            EXPECT_EQ(line.rfind(std::string(PublishFailedPrefix) + "quorvel::KeyStoreFormatError: ", 0), 0u) << line;
        }
        // The service reads the store anew in each cycle, so a repaired file is picked up without
        // a restart. A cycle that meets the file half written would only add another failure line,
        // which the checks below do not count.
        WriteStore(Store);
        ASSERT_TRUE(WaitUntil([&] { return Count(Successful) >= 1; })) << Dump();
        ASSERT_TRUE(publisher.Stop());
    }
    EXPECT_EQ(Lines().back(), Stopped);
    auto requests = server->Requests();
    // At 50 ms between cycles more than one publication may succeed before the stop, so the number
    // is only a lower limit.
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0]["problems"], Json::Value::array()) << requests[0].dump();
}

TEST_F(DirectoryPublisherTest, ShutdownDuringTheWaitStopsAtOnce) {
    auto server = StartServer(Options());
    config_.DirectoryEndpoint = server->Url();
    RunningPublisher publisher(config_, {});  // the real 300 s wait
    ASSERT_TRUE(WaitUntil([&] { return Count(Successful) == 1; })) << Dump();
    // Five seconds is far less than the 300 s wait, so the service can end in time only if
    // shutdown interrupts the wait.
    EXPECT_TRUE(publisher.Stop(5s)) << "still waiting after shutdown";
    EXPECT_EQ(Lines(), (std::vector<std::string>{Started, Successful, Stopped}));
}

TEST_F(DirectoryPublisherTest, ShutdownDuringTheRequestCancelsIt) {
    auto server = StartServer(Options().NeverAnswer());
    config_.DirectoryEndpoint = server->Url();
    RunningPublisher publisher(config_, {});  // the real 30 s limit
    // Once the server has recorded the request, the client is waiting for an answer. Stopping
    // earlier could hit the connecting or sending phase, and the message below names the reading
    // phase.
    ASSERT_TRUE(WaitUntil([&] { return server->Requests().size() == 1; })) << Dump();
    // The 5 s limit is well below the 30 s request limit, so a pass means the request was
    // cancelled and did not simply time out. The service still prints its stop line afterwards.
    EXPECT_TRUE(publisher.Stop(5s)) << "the request outlived shutdown";
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           Started,
                           std::string(ExceptionPrefix) + "Reading the answer was cancelled: the appliance is shutting down.",
                           Stopped}));
}

}  // namespace
}  // namespace quorvel
