// The price of checking every session against its account: GET /api/shards
// (100 shards) over loopback HTTP, served in this process by two web hosts
// built alike from the appliance's own parts, one checking each session's
// account (the appliance's cache over auth.db) and one taking every ticket's
// account as it came (no lookup, the floor). Both run in the same run, in
// alternating rounds, on the same I/O threads, against one key store.
// Also the cost of one cache miss: the indexed read of an account.
// The host's I/O threads and the load's client threads run on separate CPUs.
// Run: ./build/bench/session_check_bench [--smoke] [seconds per round] [client connections] [I/O threads]
// Goal: p99 with the check under 1.1x the p99 without.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "accounts/AuthStore.h"
#include "accounts/SetupTokenManager.h"
#include "core/BlockingPool.h"
#include "core/IoContextPool.h"
#include "core/Shutdown.h"
#include "core/TcpListener.h"
#include "federation/FileKeyStore.h"
#include "packages/IPackageGenerationService.h"
#include "web/CachedSessionAccounts.h"
#include "web/Dispatcher.h"
#include "web/HttpConnection.h"
#include "web/WebEndpoints.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace quorvel;

namespace {

// The number of shards registered before any timing, and so the length of the list behind each
// measured GET.
constexpr int Shards = 100;
// Both dispatchers and the protector in main use this one key, so a single cookie sealed in main
// opens at either host.
const std::string SessionKey(32, 'k');

// Fills the package slot that the endpoints' dependencies require. The load requests nothing but
// /api/shards, so an empty answer is enough.
class NoPackages : public IPackageGenerationService {
public:
    asio::awaitable<std::string> GeneratePackageAsync(std::string) override { co_return std::string(); }
};

// The floor: every ticket's account as the ticket names it, never looked up.
class UncheckedAccounts : public ISessionAccounts {
public:
    explicit UncheckedAccounts(SessionAccount account) : account_(std::move(account)) {}
    // Ignores its argument and copies one fixed account without suspending, so the answer fits
    // only a cookie issued for that account.
    asio::awaitable<std::optional<SessionAccount>> FindAsync(const std::string&) const override { co_return account_; }
    asio::awaitable<void> EndAllSessionsAsync(int64_t) const override { co_return; }

private:
    SessionAccount account_;
};

// One blocking HTTP connection, kept open between requests, so connecting is not part of a
// request's time. The io_context is never run, because synchronous calls need it only to own the
// socket.
class Client {
public:
    explicit Client(uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        // Turns off Nagle's algorithm, which could hold back a small write and add that wait to
        // the latency.
        socket_.set_option(tcp::no_delay(true));
    }
    // Writes one request and blocks until the whole response is read. Socket and parse failures
    // throw, so a returned number is a status the host really sent.
    unsigned Send(http::verb method, const std::string& target, const std::string& cookie, const std::string& body = {}) {
        http::request<http::string_body> request(method, target, 11);
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::cookie, "QuorvelAuth=" + cookie);
        if (!body.empty()) {
            request.set(http::field::content_type, "application/json");
            request.body() = body;
        }
        // Must follow the body assignment, since Content-Length is computed from the body as it
        // stands here.
        request.prepare_payload();
        http::write(socket_, request);
        http::response<http::string_body> response;
        // The buffer is a member because a read may take in bytes past this response, and the next
        // read on the connection has to start with them.
        http::read(socket_, buffer_, response);
        return response.result_int();
    }

private:
    // Declared before the socket, which is built on it and must be destroyed before it.
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// One web host on a loopback port, on the shared I/O threads.
class Host {
public:
    // Port 0 lets the system choose a free port, which Port() then reports. The accept loop
    // spawned here uses this object's members, so the host must stay in place while the I/O
    // threads run.
    Host(IoContextPool& io, const WebDependencies& dependencies, const std::filesystem::path& root,
         const ISessionAccounts& accounts, const Shutdown& shutdown)
        : io_(io), dispatcher_(WebEndpoints::MapAllEndpoints(dependencies, root / "Web" / "Protected", {}), SessionKey,
                               accounts, 7 * 24 * 3600.0, root / "Web" / "Pages", false),
          acceptor_(TcpListener::Listen(io.First().get_executor(), asio::ip::address_v4::loopback(), 0)),
          shutdown_(shutdown) {
        asio::co_spawn(acceptor_.get_executor(), AcceptAsync(), asio::detached);
    }
    uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> AcceptAsync() {
        while (true) {
            // Each new socket is tied to the context that Next() hands out, not to the acceptor's,
            // so its connection is served there.
            auto socket = co_await acceptor_.async_accept(io_.Next(), asio::use_awaitable);
            // Taken before the socket is moved. The order in which call arguments are evaluated is
            // not fixed, so asking for it inside the call below could read a moved-from socket.
            auto executor = socket.get_executor();
            asio::co_spawn(executor, HttpConnection::ServeAsync(std::move(socket), dispatcher_, options_, shutdown_),
                           asio::detached);
        }
    }

    IoContextPool& io_;
    Dispatcher dispatcher_;
    WebServerOptions options_;
    tcp::acceptor acceptor_;
    const Shutdown& shutdown_;
};

// Sorts its own copy, so the caller's samples keep their order. The index is p percent of the
// count, rounded down: 2000 values at p99 give index 1980, and 50 values give 49, the largest. The
// cap matters at p100, where the index would equal the count. The values must not be empty, or
// size() - 1 wraps around.
double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(values.size())));
    return values[index];
}

// Latencies in ms of back-to-back GETs from `connections` keep-alive clients for `seconds`.
std::vector<double> Load(uint16_t port, const std::string& cookie, int connections, double seconds,
                         const std::vector<int>& cpus, std::atomic<int>& failures) {
    // Sized before any thread starts and never resized, so the reference each thread holds stays
    // valid and each writes its own vector without a lock.
    std::vector<std::vector<double>> perClient(static_cast<size_t>(connections));
    std::vector<std::thread> clients;
    // One deadline shared by all clients, fixed before they connect. A request begun before it is
    // still finished and counted, so a run can last slightly longer than asked.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto& latencies : perClient) {
        clients.emplace_back([&, port] {
            // A new thread inherits its creator's CPUs, and main is pinned to the host's, so each
            // client has to move itself to the load's.
            bench::PinTo(cpus);
            Client client(port);
            while (Clock::now() < end) {
                auto start = Clock::now();
                // An answer other than 200 is counted as a failure, yet its latency is still
                // recorded below.
                if (client.Send(http::verb::get, "/api/shards", cookie) != 200) ++failures;
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
    }
    // Joining first makes the vectors complete and visible to this thread before they are merged.
    for (auto& t : clients) t.join();
    std::vector<double> all;
    for (auto& latencies : perClient) all.insert(all.end(), latencies.begin(), latencies.end());
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets each result line appear as it is finished, even when the output goes to
    // a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool smoke = bench::TakeSmokeFlag(argc, argv);
    const double seconds = argc > 1 ? std::stod(argv[1]) : smoke ? 0.2 : 3;
    const int connections = argc > 2 ? std::stoi(argv[2]) : smoke ? 4 : 16;
    const size_t threads = argc > 3 ? std::stoul(argv[3]) : 2;
    const int rounds = smoke ? 1 : 3;
    const int reads = smoke ? 50 : 2000;
    const auto split = bench::CoreSplit::Of(0.5);
    split.Print("host", "clients");
    // Comes before the pools are built, because threads started from here on inherit this CPU set.
    // Only the load's clients pin themselves elsewhere.
    bench::PinTo(split.Appliance);

    // The process id keeps runs at the same time apart, and the removal below clears what an
    // earlier process with the same id left.
    const auto root = std::filesystem::temp_directory_path() / ("quorvel-session-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "Web" / "Pages");
    std::filesystem::create_directories(root / "Web" / "Protected");
    std::ofstream(root / "Web" / "Pages" / "login.html") << "<p>sign in</p>";

    AuthStore accounts((root / "auth.db").string(), SqliteConnection::DefaultLockWait, 4);
    accounts.Initialize();
    accounts.CreateUser("bench", "bench-password", Roles::SuperAdmin);
    // Read back after the account is created, since the fixed account and the cookie need the
    // stored id and security stamp.
    const AuthUser bench = *accounts.GetUser("bench");
    SetupTokenManager setupToken((root / "setup.token").string());
    NoPackages packages;
    BlockingPool pool(4);
    BlockingPool passwordPool(1);
    FileKeyStore keys((root / "federation_keys.json").string());
    // One set of dependencies serves both hosts, so shards registered through one are listed by
    // the other as well.
    const WebDependencies dependencies{
        .Accounts = accounts,
        .Keys = keys,
        .SetupToken = setupToken,
        .Packages = packages,
        .Pool = pool,
        .Passwords = PasswordWork(passwordPool),
    };
    CachedSessionAccounts checked(accounts, pool);
    // Built from the same stored account that the other host looks up, so the two hosts differ
    // only in how they get it.
    UncheckedAccounts unchecked(SessionAccount{bench.Id, bench.Role, bench.Enabled, bench.SecurityStamp});

    IoContextPool io(threads);
    Shutdown shutdown;
    Host withCheck(io, dependencies, root, checked, shutdown);
    Host withoutCheck(io, dependencies, root, unchecked, shutdown);
    // Started after both hosts exist, when their accept loops are already queued on the contexts.
    io.Start();

    SessionProtector protector(SessionKey);
    SessionIdentity identity;
    identity.Name = bench.Username;
    identity.Role = bench.Role;
    // The ticket carries the account's current security stamp, and the same cookie goes to both
    // hosts.
    const std::string cookie = protector.Seal(protector.Issue(identity, bench.SecurityStamp));

    std::atomic<int> failures{0};
    {
        Client client(withCheck.Port());
        for (int i = 0; i < Shards; ++i) {
            char body[160];
            // Names run against the ids: i = 0 gives shard000 with "Shard 100", and i = 99 gives
            // shard099 with "Shard 001". The text is 71 characters long, well inside the buffer.
            std::snprintf(body, sizeof body, R"({"shardId":"shard%03d","shardName":"Shard %03d","publicIp":"203.0.113.7"})",
                          i, Shards - i);
            if (client.Send(http::verb::post, "/api/shards", cookie, body) != 200) ++failures;
        }
    }
    // The latencies of these quarter-length loads, 0.75 s for a 3 s round, are dropped, but their
    // failures still count.
    Load(withCheck.Port(), cookie, connections, seconds / 4, split.Load, failures);  // warm both
    Load(withoutCheck.Port(), cookie, connections, seconds / 4, split.Load, failures);

    std::vector<double> checkedLatencies, floorLatencies;
    for (int round = 0; round < rounds; ++round) {
        // Taking turns within each round spreads any drift of the machine over both hosts. Samples
        // of all rounds are pooled, so the percentiles cover the whole run and are not averages of
        // rounds.
        auto a = Load(withCheck.Port(), cookie, connections, seconds, split.Load, failures);
        auto b = Load(withoutCheck.Port(), cookie, connections, seconds, split.Load, failures);
        checkedLatencies.insert(checkedLatencies.end(), a.begin(), a.end());
        floorLatencies.insert(floorLatencies.end(), b.begin(), b.end());
    }

    // A miss reads the account on the blocking pool; this is that read's cost.
    std::vector<double> readTimes;
    // Runs after the load has ended and calls the store directly on this thread, so the time
    // includes neither a hop to the pool nor competing requests.
    for (int i = 0; i < reads; ++i) {
        auto start = Clock::now();
        if (!accounts.GetUser("bench")) ++failures;
        readTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    const double p99 = Percentile(checkedLatencies, 99), floorP99 = Percentile(floorLatencies, 99);
    std::printf("GET /api/shards, %d shards, %d keep-alive connections, %zu I/O threads, %d rounds of %.1f s each\n",
                Shards, connections, threads, rounds, seconds);
    std::printf("  without the account check (floor): %8zu requests  p50 %7.3f ms  p99 %7.3f ms\n",
                floorLatencies.size(), Percentile(floorLatencies, 50), floorP99);
    std::printf("  with the account check:            %8zu requests  p50 %7.3f ms  p99 %7.3f ms\n",
                checkedLatencies.size(), Percentile(checkedLatencies, 50), p99);
    // For example, 1.05 ms against 1.00 ms prints 1.050x. The goal is only printed and does not
    // affect the exit code.
    std::printf("  p99 ratio %.3fx (goal < 1.1x)\n", p99 / floorP99);
    std::printf("  a cache miss: one read of the account on the blocking pool, median %.1f us, p99 %.1f us\n",
                Percentile(readTimes, 50), Percentile(readTimes, 99));
    std::printf("  failed requests: %d\n", failures.load());

    // Requested while the I/O threads still run, so that connections have a chance to act on it
    // before the pool stops.
    shutdown.Request();
    io.Stop();
    std::error_code ignored;
    // The error_code form does not throw on a file system error, so failed cleanup cannot change
    // the result.
    std::filesystem::remove_all(root, ignored);
    return failures.load() == 0 ? 0 : 1;
}
