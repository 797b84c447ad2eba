// Login latency through the real appliance against the loopback floor, and
// the appliance's memory per pending client session.
//
// (a) floor: 21 concurrent connect + write + read round trips to an echo
//     server (a login touches 21 connections: the client and 20 shards);
// (b) one full login (seed + login, server list, choice, relay) through the
//     appliance binary, fanned out to 20 fake shards that answer at once;
// (c) as many concurrent sessions as the open-file limit allows (up to
//     10,000) that have sent their login, against one live shard that answers
//     only after a few seconds; the appliance's RSS growth per session.
//
// The appliance runs as its own process with standard output sent to
// /dev/null, so its console lines stay out of the measured path and its RSS
// is its own. Run from the build tree: it looks for ../quorvel-appliance.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "federation/FederationKeyManager.h"
#include "federation/ShardRegistry.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int FanOut = 20;
constexpr int Warmup = 200;
constexpr int Iterations = 2000;
constexpr int MaxSessions = 10000;
constexpr auto ShardDelay = 6s;

const tcp::endpoint Loopback(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

std::vector<uint8_t> LoginBytes() {
    std::vector<uint8_t> bytes(66, 0x41);
    bytes[0] = 0x01;
    bytes[4] = 0x80;
    return bytes;
}

std::vector<uint8_t> ServerList(size_t entries) {
    const size_t length = 6 + 40 * entries;
    std::vector<uint8_t> list(length, 0);
    list[0] = 0xA8;
    list[1] = static_cast<uint8_t>(length >> 8);
    list[2] = static_cast<uint8_t>(length);
    list[3] = 0x5D;
    list[5] = static_cast<uint8_t>(entries);
    return list;
}

const std::vector<uint8_t> Relay{0x8C, 127, 0, 0, 1, 0x0A, 0x28, 1, 2, 3, 4};

struct Percentiles {
    double P50, P99;
};

Percentiles Summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
    return {at(0.50), at(0.99)};
}

uint16_t FreePort() {
    asio::io_context io;
    tcp::acceptor probe(io, Loopback(0));
    return probe.local_endpoint().port();
}

// Runs `threads` threads over an io_context until destroyed.
class Runner {
public:
    explicit Runner(int threads) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runner() {
        work_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
    std::vector<std::thread> threads_;
};

// ---- servers of the load generator ---------------------------------------

asio::awaitable<void> DrainUntilClosed(tcp::socket& socket) {
    uint8_t sink[64];
    co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> EchoConnection(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    std::vector<uint8_t> data(66);
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    co_await asio::async_write(socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    // The server closes first, as the appliance does with its clients.
}

// Echoes whatever arrives until the peer closes.
asio::awaitable<void> StreamEchoConnection(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    uint8_t data[512];
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        auto [writeError, written] =
            co_await asio::async_write(socket, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
        if (writeError) co_return;
    }
}

// Answers a login at once, or after `delay`; then the choice with the relay.
asio::awaitable<void> ShardConnection(tcp::socket socket, std::chrono::milliseconds delay,
                                      std::atomic<int>* logins) {
    socket.set_option(tcp::no_delay(true));
    std::vector<uint8_t> login(66);
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(login), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    if (logins) logins->fetch_add(1);
    if (delay > 0ms) {
        asio::steady_timer timer(socket.get_executor(), delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    static const std::vector<uint8_t> list = ServerList(1);
    auto [writeError, w] = co_await asio::async_write(socket, asio::buffer(list), asio::as_tuple(asio::use_awaitable));
    if (writeError) co_return;
    uint8_t choice[3];
    auto [readError, r] = co_await asio::async_read(socket, asio::buffer(choice), asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;
    co_await asio::async_write(socket, asio::buffer(Relay), asio::as_tuple(asio::use_awaitable));
    co_await DrainUntilClosed(socket);
}

template <typename Serve>
asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, Serve serve) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(
            asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
        if (error) {
            if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) co_return;
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
}

// ---- the appliance process -------------------------------------------------

std::string ApplianceBinary() {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "quorvel-appliance").string();
}

class ApplianceProcess {
public:
    explicit ApplianceProcess(const std::string& name) {
        workdir_ = std::filesystem::temp_directory_path() / ("quorvel-gateway-bench-" + name + "-" +
                                                           std::to_string(::getpid()));
        std::filesystem::remove_all(workdir_);
        std::filesystem::create_directories(workdir_);
        ClientPort = FreePort();
        RegPort = FreePort();
    }
    ~ApplianceProcess() {
        Stop();
        std::error_code ignored;
        std::filesystem::remove_all(workdir_, ignored);
    }

    // Authorises a shard in the key store before the start; returns its secret.
    std::string Authorise(const std::string& id, const std::string& name) {
        return quorvel::FederationKeyManager::AddOrRotateShard((workdir_ / "federation_keys.json").string(), id,
                                                               name);
    }

    void Start() {
        const std::string binary = ApplianceBinary();
        const std::string web = "http://127.0.0.1:" + std::to_string(FreePort());
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (::chdir(workdir_.c_str()) != 0) ::_exit(126);
            ::setenv("CLIENT_PORT", std::to_string(ClientPort).c_str(), 1);
            ::setenv("REG_PORT", std::to_string(RegPort).c_str(), 1);
            ::setenv("ASPNETCORE_URLS", web.c_str(), 1);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            if (CanConnect(ClientPort) && CanConnect(RegPort)) return;
        }
        throw std::runtime_error("the appliance did not start: " + binary);
    }

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Resident set size in KiB.
    long RssKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    void Register(const std::string& id, const std::string& name, const std::string& secret, uint16_t loginPort) {
        const std::string frame = "REG|" + id + "|" + name + "|127.0.0.1|" + std::to_string(loginPort) +
                                  "|2593|0|0|0|1|" + quorvel::ShardRegistry::ComputeSignature(secret, id, name) +
                                  "\n";
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(Loopback(RegPort));
        asio::write(socket, asio::buffer(frame));
        std::string reply;
        boost::system::error_code error;
        char buffer[256];
        while (reply.find('\n') == std::string::npos) {
            size_t n = socket.read_some(asio::buffer(buffer), error);
            if (error) break;
            reply.append(buffer, n);
        }
        if (reply.find("OK") == std::string::npos) throw std::runtime_error("registration refused: " + reply);
    }

    uint16_t ClientPort = 0;
    uint16_t RegPort = 0;

private:
    static bool CanConnect(uint16_t port) {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect(Loopback(port), error);
        return !error;
    }

    std::filesystem::path workdir_;
    pid_t pid_ = -1;
};

// ---- clients ----------------------------------------------------------------

asio::awaitable<void> EchoRoundTrip(uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(Loopback(port), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    static const std::vector<uint8_t> data = LoginBytes();
    co_await asio::async_write(socket, asio::buffer(data), asio::use_awaitable);
    std::vector<uint8_t> back(66);
    co_await asio::async_read(socket, asio::buffer(back), asio::use_awaitable);
}

asio::awaitable<double> FloorIteration(uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    using Operation = decltype(asio::co_spawn(executor, EchoRoundTrip(port), asio::deferred));
    std::vector<Operation> trips;
    for (int i = 0; i < FanOut + 1; ++i) trips.push_back(asio::co_spawn(executor, EchoRoundTrip(port), asio::deferred));
    auto start = Clock::now();
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(trips))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
    co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The dependent network steps of one login with nothing in between: the
// client's connection and login, the shard queries side by side, then the
// server list back, the choice forwarded and the relay packet back.
asio::awaitable<double> ChainedFloorIteration(uint16_t clientPort, uint16_t shardPort) {
    auto executor = co_await asio::this_coro::executor;
    auto start = Clock::now();
    tcp::socket client(executor);
    co_await client.async_connect(Loopback(clientPort), asio::use_awaitable);
    client.set_option(tcp::no_delay(true));
    static const std::vector<uint8_t> login = LoginBytes();
    co_await asio::async_write(client, asio::buffer(login), asio::use_awaitable);
    using Operation = decltype(asio::co_spawn(executor, EchoRoundTrip(shardPort), asio::deferred));
    std::vector<Operation> queries;
    for (int i = 0; i < FanOut; ++i) {
        queries.push_back(asio::co_spawn(executor, EchoRoundTrip(shardPort), asio::deferred));
    }
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(queries))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
    std::vector<uint8_t> back(login.size());
    co_await asio::async_read(client, asio::buffer(back), asio::use_awaitable);
    for (int hop = 0; hop < 2; ++hop) {  // choice to the shard, relay packet back
        uint8_t bytes[3]{0xA0, 0x00, 0x00};
        co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
        co_await asio::async_read(client, asio::buffer(bytes), asio::use_awaitable);
    }
    co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

asio::awaitable<double> LoginIteration(uint16_t port) {
    auto start = Clock::now();
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(Loopback(port), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    static const std::vector<uint8_t> login = LoginBytes();
    co_await asio::async_write(socket, asio::buffer(login), asio::use_awaitable);
    std::vector<uint8_t> list(6 + 40 * FanOut);
    co_await asio::async_read(socket, asio::buffer(list), asio::use_awaitable);
    if (list[0] != 0xA8 || list[5] != FanOut) throw std::runtime_error("unexpected server list");
    const uint8_t choice[3]{0xA0, 0x00, 0x07};
    co_await asio::async_write(socket, asio::buffer(choice), asio::use_awaitable);
    std::vector<uint8_t> relay(11);
    co_await asio::async_read(socket, asio::buffer(relay), asio::use_awaitable);
    if (relay != Relay) throw std::runtime_error("unexpected relay packet");
    co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

template <typename Iteration>
std::vector<double> Measure(asio::io_context& io, Iteration iteration) {
    std::vector<double> samples;
    for (int i = 0; i < Warmup + Iterations; ++i) {
        double micros = asio::co_spawn(asio::make_strand(io), iteration(), asio::use_future).get();
        if (i >= Warmup) samples.push_back(micros);
    }
    return samples;
}

asio::awaitable<void> PendingClient(uint16_t port, std::vector<tcp::socket>& keep, size_t slot,
                                    std::atomic<int>& sent) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [error] = co_await socket.async_connect(Loopback(port), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    static const std::vector<uint8_t> login = LoginBytes();
    auto [writeError, n] = co_await asio::async_write(socket, asio::buffer(login), asio::as_tuple(asio::use_awaitable));
    if (writeError) co_return;
    keep[slot] = std::move(socket);
    sent.fetch_add(1);
}

// Sessions that fit: each holds a client and a shard descriptor in the
// appliance, and the generator and the shard process hold one each.
int SessionsThatFit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const long fit = (static_cast<long>(limit.rlim_cur) - 256) / 2;
    return static_cast<int>(std::min<long>(MaxSessions, fit));
}

void RaiseFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::printf("open-file limit: %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
}

// The one delayed shard runs in a process of its own (re-executed with
// --delayed-shard), so that no process needs more descriptors than the limit.
int RunDelayedShard() {
    Runner runner(2);
    std::atomic<int> logins{0};
    tcp::acceptor acceptor(runner.io, Loopback(0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::printf("%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    asio::co_spawn(acceptor.get_executor(), AcceptLoop(acceptor, [&](tcp::socket s) {
                       return ShardConnection(std::move(s), ShardDelay, &logins);
                   }),
                   asio::detached);
    int last = -1;
    for (;;) {
        int now = logins.load();
        if (now != last) {
            std::printf("%d\n", now);
            std::fflush(stdout);
            last = now;
        }
        char byte;
        // The parent closes our standard input when it is done.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 20) > 0 && ::read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--delayed-shard") == 0) return RunDelayedShard();
    std::signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();
    Runner load(4);

    // (a) loopback floor.
    tcp::acceptor echo(load.io, Loopback(0));
    echo.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(echo.get_executor(), AcceptLoop(echo, [](tcp::socket s) { return EchoConnection(std::move(s)); }),
                   asio::detached);
    const uint16_t echoPort = echo.local_endpoint().port();
    auto floor = Summarise(Measure(load.io, [&] { return FloorIteration(echoPort); }));
    tcp::acceptor streamEcho(load.io, Loopback(0));
    streamEcho.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(streamEcho.get_executor(),
                   AcceptLoop(streamEcho, [](tcp::socket s) { return StreamEchoConnection(std::move(s)); }),
                   asio::detached);
    const uint16_t streamPort = streamEcho.local_endpoint().port();
    auto chained = Summarise(Measure(load.io, [&] { return ChainedFloorIteration(streamPort, echoPort); }));

    // (b) full login through the appliance, 20 shards answering at once.
    Percentiles login{};
    {
        ApplianceProcess appliance("fanout");
        std::vector<std::unique_ptr<tcp::acceptor>> shards;
        std::vector<std::string> secrets;
        for (int i = 0; i < FanOut; ++i) {
            shards.push_back(std::make_unique<tcp::acceptor>(load.io, Loopback(0)));
            shards.back()->listen(asio::socket_base::max_listen_connections);
            asio::co_spawn(shards.back()->get_executor(), AcceptLoop(*shards.back(), [](tcp::socket s) {
                               return ShardConnection(std::move(s), 0ms, nullptr);
                           }),
                           asio::detached);
            secrets.push_back(appliance.Authorise("shard" + std::to_string(i), "Shard " + std::to_string(i)));
        }
        appliance.Start();
        for (int i = 0; i < FanOut; ++i) {
            appliance.Register("shard" + std::to_string(i), "Shard " + std::to_string(i), secrets[i],
                               shards[i]->local_endpoint().port());
        }
        const uint16_t port = appliance.ClientPort;
        login = Summarise(Measure(load.io, [&] { return LoginIteration(port); }));
        appliance.Stop();
        for (auto& shard : shards) {
            std::promise<void> closed;
            asio::post(shard->get_executor(), [&] {
                shard->close();
                closed.set_value();
            });
            closed.get_future().wait();
        }
    }

    std::printf("(a) loopback floor, %d concurrent connect+write+read: p50 %.1f us, p99 %.1f us (%d runs)\n",
                FanOut + 1, floor.P50, floor.P99, Iterations);
    std::printf("(b) full login via appliance, %d shards:             p50 %.1f us, p99 %.1f us (%d runs)\n", FanOut,
                login.P50, login.P99, Iterations);
    std::printf("    ratio (b)/(a): p50 %.2fx, p99 %.2fx (goal <= 1.2x)\n", login.P50 / floor.P50,
                login.P99 / floor.P99);
    std::printf("(a') the login's dependent network steps without the appliance: p50 %.1f us, p99 %.1f us\n",
                chained.P50, chained.P99);
    std::printf("    ratio (b)/(a'): p50 %.2fx, p99 %.2fx (what the appliance itself adds)\n",
                login.P50 / chained.P50, login.P99 / chained.P99);
    std::fflush(stdout);

    // (c) pending sessions against one delayed shard.
    const int sessions = SessionsThatFit();
    int toShard[2], fromShard[2];
    if (::pipe(toShard) != 0 || ::pipe(fromShard) != 0) return 1;
    pid_t shardPid = ::fork();
    if (shardPid == 0) {
        ::dup2(toShard[0], STDIN_FILENO);
        ::dup2(fromShard[1], STDOUT_FILENO);
        ::close(toShard[1]);
        ::close(fromShard[0]);
        auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        ::execl(self.c_str(), self.c_str(), "--delayed-shard", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toShard[0]);
    ::close(fromShard[1]);
    FILE* shardOut = ::fdopen(fromShard[0], "r");
    auto readNumber = [&]() -> long {
        char line[64];
        return std::fgets(line, sizeof line, shardOut) ? std::atol(line) : -1;
    };
    const long shardPort = readNumber();

    ApplianceProcess appliance("sessions");
    const std::string secret = appliance.Authorise("slow", "Slow Shard");
    appliance.Start();
    appliance.Register("slow", "Slow Shard", secret, static_cast<uint16_t>(shardPort));
    std::this_thread::sleep_for(300ms);
    const long baseline = appliance.RssKiB();

    std::vector<tcp::socket> clients;
    clients.reserve(sessions);
    for (int i = 0; i < sessions; ++i) clients.emplace_back(load.io);
    std::atomic<int> sent{0};
    auto start = Clock::now();
    constexpr int Batch = 500;
    for (int i = 0; i < sessions; i += Batch) {
        const int end = std::min(sessions, i + Batch);
        for (int slot = i; slot < end; ++slot) {
            asio::co_spawn(asio::make_strand(load.io), PendingClient(appliance.ClientPort, clients, slot, sent),
                           asio::detached);
        }
        while (sent.load() < end && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
    }
    long arrived = 0;
    while (arrived < sessions && Clock::now() - start < ShardDelay - 500ms) arrived = readNumber();
    const double spread = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = appliance.RssKiB();

    std::printf("(c) %d concurrent sessions with their login sent, %ld queries waiting at the shard (%.1f s to "
                "open), shard answers after %lld s\n",
                sessions, arrived, spread, static_cast<long long>(ShardDelay.count()));
    if (sessions < MaxSessions) {
        std::printf("    (the open-file limit allows only %d of the %d sessions: each holds two descriptors)\n",
                    sessions, MaxSessions);
    }
    std::printf("    appliance RSS: %ld KiB before, %ld KiB with the sessions open: %.2f KiB per session (goal <= 8 "
                "KiB)\n",
                baseline, peak, static_cast<double>(peak - baseline) / std::max<long>(1, arrived));

    std::promise<void> closed;
    asio::post(load.io, [&] {
        for (auto& client : clients) {
            boost::system::error_code ignored;
            client.close(ignored);
        }
        closed.set_value();
    });
    closed.get_future().wait();
    appliance.Stop();
    ::close(toShard[1]);
    ::waitpid(shardPid, nullptr, 0);
    std::fclose(shardOut);
    return 0;
}
