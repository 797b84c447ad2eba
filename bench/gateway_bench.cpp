// The gateway against a floor that does the same login with nothing else:
// one process that accepts the client, queries the same fake shards side by
// side, sends the list, forwards the choice and relays the answer, with no
// logging, no deadlines and no bookkeeping. Both run as their own processes,
// driven by the same load generator, so their latency, CPU time and memory
// are measured the same way.
//
// (1) latency of one login at a time, N = 1, 20, 100, 500 shards, the appliance
//     at one I/O thread and at the default count, the floor on one thread;
// (2) throughput with 1, 32 and 256 concurrent clients against 20 shards, and
//     at 256 clients over 1 to all cores;
// (3) memory per session waiting for the shards' answers and per session
//     waiting for the player's choice, at up to 9,900 sessions.
//
// The appliance and the floor run on one half of the cores, the fake shards
// and the load generator on the other (printed first). The appliance runs
// with standard output sent to /dev/null. Run from the build tree: it looks
// for ../quorvel-appliance.
//   gateway_bench                       all three parts
//   gateway_bench --smoke               all three parts, a few logins each (seconds)
//   gateway_bench latency [N [threads]] (1), for N shards and that many I/O threads only when given
//   gateway_bench throughput [threads]  (2), the 256-client point at that many I/O threads only when given
//   gateway_bench memory                (3)
//   gateway_bench counters              (4) the appliance against its copy without activity counters and rings
//                                           (quorvel-appliance-uncounted), 256 and 32 clients, all cores
//   gateway_bench identical             (5) 256 clients sending the same login bytes: the refusals' cost
//   gateway_bench limits                (6) the client limits at their defaults against the same with them off:
//                                           one login at a time at 20 shards, then memory after logins from
//                                           100,000 distinct addresses
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "core/MinuteCounts.h"
#include "federation/FederationKeyManager.h"
#include "federation/ShardActivity.h"
#include "federation/FileKeyStore.h"
#include "federation/ShardRegistry.h"
#include "gateway/LoginBudgets.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

int MaxSessions = 9900;
// Every client sends the same login bytes, as in the identical part (5).
bool SameLogin = false;
// Appliances started keep the client limits at their defaults, as in part (6); otherwise they are off.
bool LimitsAtDefaults = false;
// Each login comes from an address of its own in 127.1.0.0/16 and above, as in part (6), so that the limits
// do all their work on every login without one address's rate ever refusing one.
bool DistinctSources = false;
std::atomic<uint32_t> NextSource{0};
auto AnswerDelay = std::chrono::milliseconds(8s);
bool Smoke = false;
// Where the appliance and the floor run, and where the fake shards and the load generator do.
bench::CoreSplit Split;
// The cores of the appliance's side: the default thread count.
unsigned Cores = 1;
// The fake shards and the load generator each get this many threads: enough
// that neither is what limits the logins per second at the higher thread counts.
unsigned DriverThreads = 4;

// A part that measured nothing, or (smoke) saw a login fail: the benchmark no
// longer drives the appliance as it should.
bool Broken = false;
void Expect(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "gateway_bench: %s\n", what.c_str());
    Broken = true;
}

tcp::endpoint Loopback(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// A legacy seed and a login request for account "player<n>", as different players send.
Bytes LoginBytes(long player = 0) {
    Bytes bytes(66, 0x00);
    bytes[0] = 0x01;
    bytes[4] = 0x80;
    const std::string account = "player" + std::to_string(player);
    std::copy(account.begin(), account.end(), bytes.begin() + 5);
    std::fill(bytes.begin() + 35, bytes.begin() + 43, 0x41);
    return bytes;
}

Bytes ServerList(size_t entries) {
    const size_t length = 6 + 40 * entries;
    Bytes list(length, 0);
    list[0] = 0xA8;
    list[1] = static_cast<uint8_t>(length >> 8);
    list[2] = static_cast<uint8_t>(length);
    list[3] = 0x5D;
    list[4] = static_cast<uint8_t>(entries >> 8);
    list[5] = static_cast<uint8_t>(entries);
    for (size_t i = 0; i < entries; ++i) {
        list[6 + 40 * i] = static_cast<uint8_t>(i >> 8);
        list[6 + 40 * i + 1] = static_cast<uint8_t>(i);
    }
    return list;
}

const Bytes Relay{0x8C, 10, 0, 0, 1, 0x0A, 0x28, 1, 2, 3, 4};

struct Percentiles {
    double P50 = 0, P99 = 0;
};

Percentiles Summarise(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())))]; };
    return {at(0.50), at(0.99)};
}

// One io_context per thread, as the appliance runs them.
class IoThreads {
public:
    explicit IoThreads(unsigned count) {
        for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
        for (auto& context : contexts_) {
            guards_.emplace_back(asio::make_work_guard(*context));
            threads_.emplace_back([&context] { context->run(); });
        }
    }
    ~IoThreads() {
        guards_.clear();
        for (auto& context : contexts_) context->stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& First() { return *contexts_.front(); }
    asio::io_context& Next() { return *contexts_[next_++ % contexts_.size()]; }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};
};

template <typename Serve>
asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, IoThreads& threads, Serve serve) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(threads.Next(), asio::as_tuple(asio::use_awaitable));
        if (error) {
            if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) co_return;
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
}

// Reads numbers from a child's standard output; closing its standard input ends it.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::vector<int>& cpus) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            bench::PinTo(cpus);
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            auto self = std::filesystem::read_symlink("/proc/self/exe").string();
            std::vector<char*> argv{self.data()};
            std::vector<std::string> copy(arguments);
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(self.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }
    ~Child() {
        ::close(in_);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    // The next number the child printed, or -1 when none came within `limit`.
    long ReadNumber(std::chrono::milliseconds limit = 30s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                const long value = std::atol(pending_.substr(0, end).c_str());
                pending_.erase(0, end + 1);
                return value;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
            char buffer[256];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return -1;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

// Runs until the parent closes our standard input.
void WaitForParent(const std::function<void()>& everyFewMs = {}) {
    for (;;) {
        if (everyFewMs) everyFewMs();
        char byte;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 20) > 0 && ::read(STDIN_FILENO, &byte, 1) <= 0) return;
    }
}

// ---- fake shards (own process) ----------------------------------------------

// Answers a login with a one-entry list, at once or after `delay`, then the choice with the relay.
asio::awaitable<void> ShardConnection(tcp::socket socket, std::chrono::milliseconds delay, std::atomic<long>* logins) {
    socket.set_option(tcp::no_delay(true));
    Bytes login(66);
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(login), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    logins->fetch_add(1);
    if (delay > 0ms) {
        asio::steady_timer timer(socket.get_executor(), delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    static const Bytes list = ServerList(1);
    auto [writeError, w] = co_await asio::async_write(socket, asio::buffer(list), asio::as_tuple(asio::use_awaitable));
    if (writeError) co_return;
    uint8_t choice[3];
    auto [readError, r] = co_await asio::async_read(socket, asio::buffer(choice), asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;
    co_await asio::async_write(socket, asio::buffer(Relay), asio::as_tuple(asio::use_awaitable));
    uint8_t sink[64];
    co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
}

// --shards N delayMs: prints the N ports, then the number of logins seen whenever it changes.
int RunShards(int count, int delayMs) {
    IoThreads threads(DriverThreads);
    std::atomic<long> logins{0};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    for (int i = 0; i < count; ++i) {
        acceptors.push_back(std::make_unique<tcp::acceptor>(threads.First(), Loopback(0)));
        acceptors.back()->listen(asio::socket_base::max_listen_connections);
        std::printf("%u\n", acceptors.back()->local_endpoint().port());
        asio::co_spawn(threads.First(), AcceptLoop(*acceptors.back(), threads, [&](tcp::socket s) {
                           return ShardConnection(std::move(s), std::chrono::milliseconds(delayMs), &logins);
                       }),
                       asio::detached);
    }
    std::fflush(stdout);
    long last = -1;
    WaitForParent([&] {
        if (long now = logins.load(); now != last) {
            std::printf("%ld\n", now);
            std::fflush(stdout);
            last = now;
        }
    });
    std::promise<void> closed;
    asio::post(threads.First(), [&] {
        for (auto& a : acceptors) a->close();
        closed.set_value();
    });
    closed.get_future().wait();
    return 0;
}

// ---- the floor (own process) ------------------------------------------------

asio::awaitable<void> FloorQuery(tcp::socket& shard, tcp::endpoint endpoint, const Bytes& login) {
    co_await shard.async_connect(endpoint, asio::use_awaitable);
    shard.set_option(tcp::no_delay(true));
    co_await asio::async_write(shard, asio::buffer(login), asio::use_awaitable);
    uint8_t header[3];
    co_await asio::async_read(shard, asio::buffer(header), asio::use_awaitable);
    Bytes rest(((size_t{header[1]} << 8) | header[2]) - 3);
    co_await asio::async_read(shard, asio::buffer(rest), asio::use_awaitable);
}

// The login's chain with nothing else: login in, N queries side by side, list out, choice in, choice to
// the shard, relay back.
asio::awaitable<void> FloorLogin(tcp::socket client, const std::vector<tcp::endpoint>& shards) {
    auto executor = client.get_executor();
    client.set_option(tcp::no_delay(true));
    Bytes login(66);
    co_await asio::async_read(client, asio::buffer(login), asio::use_awaitable);
    std::vector<tcp::socket> connections;
    connections.reserve(shards.size());
    for (size_t i = 0; i < shards.size(); ++i) connections.emplace_back(executor);
    size_t pending = shards.size();
    bool failed = false;
    asio::steady_timer allEnded(executor, asio::steady_timer::time_point::max());
    for (size_t i = 0; i < shards.size(); ++i) {
        asio::co_spawn(executor, FloorQuery(connections[i], shards[i], login), [&](std::exception_ptr error) {
            failed = failed || error;
            if (--pending == 0) allEnded.cancel();
        });
    }
    while (pending > 0) co_await allEnded.async_wait(asio::as_tuple(asio::use_awaitable));
    if (failed) co_return;
    const Bytes list = ServerList(shards.size());
    co_await asio::async_write(client, asio::buffer(list), asio::use_awaitable);
    uint8_t choice[3];
    co_await asio::async_read(client, asio::buffer(choice), asio::use_awaitable);
    const size_t index = (size_t{choice[1]} << 8) | choice[2];
    choice[1] = choice[2] = 0;
    co_await asio::async_write(connections.at(index), asio::buffer(choice), asio::use_awaitable);
    uint8_t relay[11];
    co_await asio::async_read(connections[index], asio::buffer(relay), asio::use_awaitable);
    co_await asio::async_write(client, asio::buffer(relay), asio::use_awaitable);
}

// --floor threads port...: prints its own port.
int RunFloor(unsigned threadCount, std::vector<tcp::endpoint> shards) {
    IoThreads threads(threadCount);
    tcp::acceptor acceptor(threads.First(), Loopback(0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::printf("%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    asio::co_spawn(threads.First(), AcceptLoop(acceptor, threads, [&](tcp::socket s) {
                       return FloorLogin(std::move(s), shards);
                   }),
                   asio::detached);
    WaitForParent();
    std::promise<void> closed;
    asio::post(threads.First(), [&] {
        acceptor.close();
        closed.set_value();
    });
    closed.get_future().wait();
    return 0;
}

// ---- the appliance process --------------------------------------------------

// QUORVEL_BENCH_APPLIANCE names another build of the appliance, to compare one with another.
std::string ApplianceBinary() {
    if (const char* other = std::getenv("QUORVEL_BENCH_APPLIANCE")) return other;
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "quorvel-appliance").string();
}

std::string UncountedApplianceBinary() {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path() / "quorvel-appliance-uncounted").string();
}

bool CanConnect(uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(Loopback(port), error);
    return !error;
}

long RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

double CpuMicros(pid_t pid) { return bench::ProcessCpuMicros(pid); }

class ApplianceProcess {
public:
    ApplianceProcess(unsigned ioThreads, const std::vector<uint16_t>& shardPorts,
                     std::string binary = ApplianceBinary())
        : binary_(std::move(binary)) {
        static int made = 0;
        workdir_ = std::filesystem::temp_directory_path() /
                   ("quorvel-gateway-bench-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
        std::filesystem::remove_all(workdir_);
        std::filesystem::create_directories(workdir_ / "Web" / "Pages");  // the web host needs its pages directory
        quorvel::FileKeyStore keys((workdir_ / "federation_keys.json").string());
        std::vector<std::string> secrets;
        for (size_t i = 0; i < shardPorts.size(); ++i) {
            secrets.push_back(
                quorvel::FederationKeyManager(keys).AddOrRotateShard({Id(i), Name(i), std::nullopt}).Secret);
        }
        ClientPort = bench::ReservedPort();
        RegPort = bench::ReservedPort();
        Start(ioThreads);
        for (size_t i = 0; i < shardPorts.size(); ++i) Register(Id(i), Name(i), secrets[i], shardPorts[i]);
    }
    ~ApplianceProcess() {
        ::kill(pid_, SIGINT);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(workdir_, ignored);
    }
    pid_t Pid() const { return pid_; }
    uint16_t ClientPort = 0;
    uint16_t RegPort = 0;

private:
    static std::string Id(size_t i) { return "shard" + std::to_string(i); }
    static std::string Name(size_t i) { return "Shard " + std::to_string(i); }

    void Start(unsigned ioThreads) {
        const std::string& binary = binary_;
        const std::string web = "http://127.0.0.1:" + std::to_string(bench::ReservedPort());
        pid_ = ::fork();
        if (pid_ == 0) {
            bench::PinTo(Split.Appliance);
            int null = ::open("/dev/null", O_RDWR);
            // QUORVEL_BENCH_LOG keeps the appliance's lines, to look into failures.
            const char* log = std::getenv("QUORVEL_BENCH_LOG");
            int out = log ? ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644) : null;
            ::dup2(null, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            if (::chdir(workdir_.c_str()) != 0) ::_exit(126);
            ::setenv("CLIENT_PORT", std::to_string(ClientPort).c_str(), 1);
            ::setenv("REG_PORT", std::to_string(RegPort).c_str(), 1);
            ::setenv("ASPNETCORE_URLS", web.c_str(), 1);
            ::setenv("QUORVEL_IO_THREADS", std::to_string(ioThreads).c_str(), 1);
            ::setenv("QUORVEL_MAX_CLIENT_SESSIONS", "20000", 1);
            ::setenv("QUORVEL_MAX_SHARD_CONNECTIONS", "20000", 1);
            // Every client of the load generator comes from 127.0.0.1 unless DistinctSources.
            for (const char* limit : {"QUORVEL_CLIENT_SESSIONS_PER_ADDRESS", "QUORVEL_CLIENT_LOGINS_PER_MINUTE",
                                      "QUORVEL_CLIENT_MAX_FAILURES", "QUORVEL_CLIENT_MAX_FAILURES_PER_NAME"}) {
                if (LimitsAtDefaults) {
                    ::unsetenv(limit);
                } else {
                    ::setenv(limit, "0", 1);
                }
            }
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            if (CanConnect(ClientPort) && CanConnect(RegPort)) return;
        }
        throw std::runtime_error("the appliance did not start: " + binary);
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

    std::string binary_;
    std::filesystem::path workdir_;
    pid_t pid_ = -1;
};

// ---- the load generator ------------------------------------------------------

// One whole login as a game client; its time in microseconds.
asio::awaitable<double> LoginOnce(uint16_t port, size_t shards, const Bytes& login) {
    auto start = Clock::now();
    tcp::socket socket(co_await asio::this_coro::executor);
    if (DistinctSources) {
        const uint32_t source = (127u << 24) + (1u << 16) + NextSource.fetch_add(1) % (250u << 16);
        socket.open(tcp::v4());
        socket.bind({asio::ip::address_v4(source), 0});
    }
    co_await socket.async_connect(Loopback(port), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_await asio::async_write(socket, asio::buffer(login), asio::use_awaitable);
    Bytes list(6 + 40 * shards);
    co_await asio::async_read(socket, asio::buffer(list), asio::use_awaitable);
    if (list[0] != 0xA8 || ((size_t{list[4]} << 8) | list[5]) != shards) throw std::runtime_error("unexpected list");
    const size_t index = std::min<size_t>(7, shards - 1);
    const uint8_t choice[3]{0xA0, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    co_await asio::async_write(socket, asio::buffer(choice), asio::use_awaitable);
    Bytes relay(11);
    co_await asio::async_read(socket, asio::buffer(relay), asio::use_awaitable);
    if (relay != Relay) throw std::runtime_error("unexpected relay packet");
    co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Run {
    std::vector<double> Samples;
    double Seconds = 0;
    double CpuMicros = 0;
    long Failures = 0;
    std::string FirstFailure;

    double CpuMicrosPerLogin() const { return CpuMicros / static_cast<double>(std::max<size_t>(1, Samples.size())); }
    double LoginsPerSecond() const { return Seconds > 0 ? static_cast<double>(Samples.size()) / Seconds : 0; }
    void Add(const Run& round) {
        Samples.insert(Samples.end(), round.Samples.begin(), round.Samples.end());
        Seconds += round.Seconds;
        CpuMicros += round.CpuMicros;
        Failures += round.Failures;
        if (FirstFailure.empty()) FirstFailure = round.FirstFailure;
    }
};

std::string FailureNote(const Run& appliance, const Run& floor) {
    std::string note;
    if (appliance.Failures) note += "  appliance: " + std::to_string(appliance.Failures) + " failed (" + appliance.FirstFailure + ")";
    if (floor.Failures) note += "  floor: " + std::to_string(floor.Failures) + " failed (" + floor.FirstFailure + ")";
    return note;
}

void Measured(const Run& appliance, const Run& floor, const std::string& part) {
    Expect(!appliance.Samples.empty() && !floor.Samples.empty(), part + ": no login completed");
    if (Smoke) Expect(appliance.Failures == 0 && floor.Failures == 0, part + ": logins failed" + FailureNote(appliance, floor));
}

// `clients` concurrent clients, each logging in again as soon as it is done,
// for `iterations` logins in all or until `limit` passes.
Run Drive(asio::io_context& load, uint16_t port, size_t shards, int clients, long iterations,
          std::chrono::milliseconds limit, pid_t server) {
    std::mutex mutex;
    Run run;
    std::atomic<long> started{0};
    std::atomic<int> running{clients};
    std::promise<void> done;
    const auto stopAt = Clock::now() + limit;
    const double cpuBefore = CpuMicros(server);
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        asio::co_spawn(
            asio::make_strand(load),
            [&, c]() -> asio::awaitable<void> {
                const Bytes login = LoginBytes(SameLogin ? 0 : c);
                std::vector<double> mine;
                long failures = 0;
                while (started.fetch_add(1) < iterations && Clock::now() < stopAt) {
                    try {
                        mine.push_back(co_await LoginOnce(port, shards, login));
                    } catch (const std::exception& e) {
                        if (failures++ == 0) {
                            std::lock_guard lock(mutex);
                            if (run.FirstFailure.empty()) run.FirstFailure = e.what();
                        }
                    }
                }
                std::lock_guard lock(mutex);
                run.Samples.insert(run.Samples.end(), mine.begin(), mine.end());
                run.Failures += failures;
            },
            [&](std::exception_ptr) {
                if (--running == 0) done.set_value();
            });
    }
    done.get_future().wait();
    run.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.CpuMicros = CpuMicros(server) - cpuBefore;
    return run;
}

// The machine is shared and its speed drifts, so the appliance and the floor
// take turns: both run side by side, idle while the other is driven, and each
// result pools its rounds.
struct Turns {
    int Rounds;
    long IterationsPerRound;
    std::chrono::milliseconds LimitPerRound;
};

// One server that the load takes turns on.
struct Target {
    uint16_t Port;
    pid_t Pid;
};

// Each round drives every target once, in order; each result pools its rounds.
std::vector<Run> TakeTurns(asio::io_context& load, const std::vector<Target>& targets, size_t shards, int clients,
                           const Turns& turns) {
    for (const Target& target : targets) {
        Drive(load, target.Port, shards, clients, std::clamp(turns.IterationsPerRound / 5, 10L, 200L), 10s, target.Pid);
    }
    std::vector<Run> runs(targets.size());
    for (int round = 0; round < turns.Rounds; ++round) {
        for (size_t i = 0; i < targets.size(); ++i) {
            runs[i].Add(Drive(load, targets[i].Port, shards, clients, turns.IterationsPerRound, turns.LimitPerRound,
                              targets[i].Pid));
        }
    }
    return runs;
}

std::pair<Run, Run> TakeTurns(asio::io_context& load, uint16_t appliancePort, pid_t appliancePid, uint16_t floorPort,
                              pid_t floorPid, size_t shards, int clients, const Turns& turns) {
    auto runs = TakeTurns(load, {{floorPort, floorPid}, {appliancePort, appliancePid}}, shards, clients, turns);
    return {std::move(runs[1]), std::move(runs[0])};
}

std::vector<std::string> FloorArguments(unsigned threads, const std::vector<uint16_t>& ports) {
    std::vector<std::string> arguments{"--floor", std::to_string(threads)};
    for (auto port : ports) arguments.push_back(std::to_string(port));
    return arguments;
}

struct Shards {
    explicit Shards(int count, int delayMs = 0)
        : Process({"--shards", std::to_string(count), std::to_string(delayMs)}, Split.Load) {
        for (int i = 0; i < count; ++i) Ports.push_back(static_cast<uint16_t>(Process.ReadNumber()));
    }
    Child Process;
    std::vector<uint16_t> Ports;
};

// ---- (1) latency -------------------------------------------------------------

void MeasureLatency(asio::io_context& load, const std::vector<int>& sizes, const std::vector<unsigned>& threadCounts) {
    std::printf("(1) one login at a time, 4 turns each: appliance at 1 I/O thread and at the default count vs the "
                "login's own chain on one thread (floor), all taking turns\n");
    std::printf("    %5s  %7s  %21s  %21s  %15s  %13s\n", "N", "threads", "appliance p50 / p99", "floor p50 / p99",
                "ratio p50/p99", "CPU/login");
    for (int n : sizes) {
        const long iterations = Smoke ? 20 : n >= 500 ? 300 : n >= 100 ? 1000 : 2000;
        Shards shards(n);
        Child floorProcess(FloorArguments(1, shards.Ports), Split.Appliance);
        const auto floorPort = static_cast<uint16_t>(floorProcess.ReadNumber());
        // All of them take turns, so that the machine's drift falls on each alike.
        std::vector<std::unique_ptr<ApplianceProcess>> appliances;
        std::vector<Target> targets{{floorPort, floorProcess.Pid()}};
        for (unsigned threads : threadCounts) {
            appliances.push_back(std::make_unique<ApplianceProcess>(threads, shards.Ports));
            targets.push_back({appliances.back()->ClientPort, appliances.back()->Pid()});
        }
        const std::vector<Run> runs =
            TakeTurns(load, targets, n, 1, Turns{Smoke ? 1 : 4, iterations / (Smoke ? 1 : 4), 30s});
        const Run& floor = runs[0];
        const auto f = Summarise(floor.Samples);
        for (size_t i = 0; i < threadCounts.size(); ++i) {
            const Run& appliance = runs[i + 1];
            Measured(appliance, floor, "latency at N = " + std::to_string(n));
            const auto a = Summarise(appliance.Samples);
            std::printf("    %5d  %7u  %9.0f / %7.0f us  %9.0f / %7.0f us  %6.2fx / %5.2fx  %5.0f / %5.0f us%s\n", n,
                        threadCounts[i], a.P50, a.P99, f.P50, f.P99, a.P50 / f.P50, a.P99 / f.P99,
                        appliance.CpuMicrosPerLogin(), floor.CpuMicrosPerLogin(),
                        FailureNote(appliance, floor).c_str());
        }
        std::fflush(stdout);
    }
    std::printf("    goals: ratio p50 <= 1.2x at N = 20, <= 1.3x at N = 500, at every thread count; CPU/login is "
                "appliance / floor\n\n");
}

// ---- (2) throughput ----------------------------------------------------------

void MeasureThroughput(asio::io_context& load, unsigned onlyThreads) {
    constexpr int N = 20;
    std::printf("(2) throughput against %d shards, 4 turns of 1 s each per point: logins/s and p99 (appliance | floor, same threads)\n", N);
    Shards shards(N);
    struct Point {
        int Clients;
        unsigned Threads;
    };
    std::vector<Point> points{{1, Cores}, {32, Cores}, {256, Cores}};
    for (unsigned t : {1u, 2u, 4u, 8u}) {
        if (t < Cores) points.push_back({256, t});
    }
    if (onlyThreads > 0) points.assign(1, Point{256, onlyThreads});
    if (Smoke) points.assign(1, Point{32, Cores});
    for (const auto& point : points) {
        Child floorProcess(FloorArguments(point.Threads, shards.Ports), Split.Appliance);
        const auto floorPort = static_cast<uint16_t>(floorProcess.ReadNumber());
        ApplianceProcess applianceProcess(point.Threads, shards.Ports);
        const auto [appliance, floor] =
            TakeTurns(load, applianceProcess.ClientPort, applianceProcess.Pid(), floorPort, floorProcess.Pid(), N,
                      point.Clients, Smoke ? Turns{1, 1L << 30, 300ms} : Turns{4, 1L << 30, 1000ms});
        Measured(appliance, floor, "throughput at " + std::to_string(point.Clients) + " clients");
        const double aRate = appliance.LoginsPerSecond();
        const double fRate = floor.LoginsPerSecond();
        std::printf("    %3d clients, %2u threads: %7.0f | %7.0f logins/s (%.2fx), p99 %7.0f | %7.0f us, "
                    "CPU/login %4.0f | %4.0f us%s\n",
                    point.Clients, point.Threads, aRate, fRate, aRate / fRate, Summarise(appliance.Samples).P99,
                    Summarise(floor.Samples).P99, appliance.CpuMicrosPerLogin(), floor.CpuMicrosPerLogin(),
                    FailureNote(appliance, floor).c_str());
        std::fflush(stdout);
    }
    std::printf("    goal: at 256 clients >= 0.9x the floor, rising with the threads (machine shared: see CPU/login)\n\n");
}

// ---- (4) the counters' cost ----------------------------------------------------

// What the per-minute rings add to one login against `shards` shards, alone
// and on every appliance core at once as under load: the two login rings'
// adds (started, then completed or refused by all) and one add per shard
// queried to that shard's ring, which every thread shares. Nanoseconds per login.
double RingNanosPerLogin(int shards, unsigned threads, long logins) {
    using quorvel::MinuteCounts;
    using quorvel::ShardActivity;
    auto loginRing = std::make_unique<MinuteCounts<3, 8>>();
    std::vector<std::unique_ptr<MinuteCounts<ShardActivity::SeriesCount>>> shardRings;
    for (int i = 0; i < shards; ++i) shardRings.push_back(std::make_unique<MinuteCounts<ShardActivity::SeriesCount>>());
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    std::vector<double> seconds(threads);
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            bench::PinTo(Split.Appliance);
            while (!go.load()) std::this_thread::yield();
            const auto start = Clock::now();
            for (long n = 0; n < logins; ++n) {
                const int64_t minute = MinuteCounts<3>::CurrentMinute();
                loginRing->Add(0, minute);
                for (auto& ring : shardRings) ring->Add(ShardActivity::QueriesRefusedSeries, MinuteCounts<3>::CurrentMinute());
                loginRing->Add(1, MinuteCounts<3>::CurrentMinute());
            }
            seconds[t] = std::chrono::duration<double>(Clock::now() - start).count();
        });
    }
    go = true;
    for (auto& worker : workers) worker.join();
    return *std::max_element(seconds.begin(), seconds.end()) * 1e9 / static_cast<double>(logins);
}

void MeasureCounters(asio::io_context& load) {
    constexpr int N = 20;
    std::printf("(4) throughput against %d shards, %u threads, 4 turns of 1 s each: logins/s and CPU/login "
                "(appliance | the same without activity counters)\n",
                N, Cores);
    Shards shards(N);
    double cpuPerLogin = 0;
    for (int clients : {256, 32}) {
        ApplianceProcess counted(Cores, shards.Ports);
        ApplianceProcess uncounted(Cores, shards.Ports, UncountedApplianceBinary());
        const auto [with, without] =
            TakeTurns(load, counted.ClientPort, counted.Pid(), uncounted.ClientPort, uncounted.Pid(), N, clients,
                      Smoke ? Turns{1, 1L << 30, 300ms} : Turns{4, 1L << 30, 1000ms});
        Measured(with, without, "counters at " + std::to_string(clients) + " clients");
        const double withRate = with.LoginsPerSecond(), withoutRate = without.LoginsPerSecond();
        std::printf("    %3d clients: %7.0f | %7.0f logins/s (%+.1f %%), p99 %7.0f | %7.0f us, "
                    "CPU/login %4.0f | %4.0f us%s\n",
                    clients, withRate, withoutRate, (withRate / withoutRate - 1) * 100, Summarise(with.Samples).P99,
                    Summarise(without.Samples).P99, with.CpuMicrosPerLogin(), without.CpuMicrosPerLogin(),
                    FailureNote(with, without).c_str());
        std::fflush(stdout);
        cpuPerLogin = with.CpuMicrosPerLogin();
    }
    // The end-to-end figures swing by more than the goal on a shared machine;
    // the rings' own work per login, beside the CPU a login takes, does not.
    const double ringNanos = RingNanosPerLogin(N, Cores, Smoke ? 1000 : 200'000);
    std::printf("    per-minute rings: %.0f ns per login (%d shards, %u threads at once), %.3f %% of the CPU/login above\n",
                ringNanos, N, Cores, cpuPerLogin > 0 ? ringNanos / (cpuPerLogin * 1000) * 100 : 0.0);
    std::printf("    goal: under 3 %% apart (machine shared: see CPU/login)\n\n");
}

// ---- (6) client limits ------------------------------------------------------

// The same appliance with the client limits at their defaults and off, taking
// turns at one login at a time, each login from an address of its own: what
// the limits' checks cost a login. Then each takes logins from 100,000
// distinct addresses, and their memory is printed side by side.
// The budgets' own heap per client address, in this process: logins that a
// shard accepted keep one client entry each; logins every shard refused, each
// of a name of its own, keep a client, a pair and a name entry each.
void MeasureBudgetTables(long addresses) {
    using Outcome = quorvel::LoginBudgets::Outcome;
    for (const Outcome outcome : {Outcome::Succeeded, Outcome::Failed}) {
        const std::size_t before = ::mallinfo2().uordblks;
        quorvel::LoginBudgets budgets({.Capacity = static_cast<std::size_t>(addresses)});
        for (long i = 0; i < addresses; ++i) {
            auto attempt = budgets.Begin(asio::ip::address_v4(0x0A000000u + static_cast<uint32_t>(i)),
                                         "player" + std::to_string(i));
            attempt.Finish(outcome);
        }
        const double perAddress =
            static_cast<double>(::mallinfo2().uordblks - before) / static_cast<double>(addresses);
        std::printf("    budgets' heap, %ld addresses, logins %s: %.0f bytes per address (%zu clients, %zu pairs, "
                    "%zu names)\n",
                    addresses, outcome == Outcome::Succeeded ? "accepted" : "refused by every shard", perAddress,
                    budgets.TrackedClients(), budgets.TrackedPairs(), budgets.TrackedNames());
    }
}

void MeasureLimits(asio::io_context& load) {
    constexpr int N = 20;
    const long iterations = Smoke ? 20 : 2000;
    const long addresses = Smoke ? 1000 : 100'000;
    std::printf("(6) client limits at their defaults | off, %d shards, each login from an address of its own\n", N);
    MeasureBudgetTables(addresses);
    Shards shards(N);
    DistinctSources = true;
    LimitsAtDefaults = true;
    ApplianceProcess limited(Cores, shards.Ports);
    LimitsAtDefaults = false;
    ApplianceProcess unlimited(Cores, shards.Ports);
    const std::vector<Run> runs = TakeTurns(load, {{limited.ClientPort, limited.Pid()}, {unlimited.ClientPort, unlimited.Pid()}},
                                            N, 1, Turns{Smoke ? 1 : 4, iterations / (Smoke ? 1 : 4), 30s});
    Measured(runs[0], runs[1], "limits");
    const auto on = Summarise(runs[0].Samples), off = Summarise(runs[1].Samples);
    std::printf("    one login at a time: p50 %5.0f | %5.0f us (%.3fx), p99 %5.0f | %5.0f us, CPU/login %4.0f | %4.0f us%s\n",
                on.P50, off.P50, on.P50 / off.P50, on.P99, off.P99, runs[0].CpuMicrosPerLogin(),
                runs[1].CpuMicrosPerLogin(), FailureNote(runs[0], runs[1]).c_str());
    const long before[2] = {RssKiB(limited.Pid()), RssKiB(unlimited.Pid())};
    const Run flood[2] = {Drive(load, limited.ClientPort, N, 32, addresses, 600s, limited.Pid()),
                          Drive(load, unlimited.ClientPort, N, 32, addresses, 600s, unlimited.Pid())};
    Measured(flood[0], flood[1], "limits, memory");
    const long after[2] = {RssKiB(limited.Pid()), RssKiB(unlimited.Pid())};
    std::printf("    after logins from %ld distinct addresses: RSS %ld | %ld KiB (grew %ld | %ld KiB, "
                "%.0f | %.0f bytes per address)%s\n",
                addresses, after[0], after[1], after[0] - before[0], after[1] - before[1],
                static_cast<double>(after[0] - before[0]) * 1024 / static_cast<double>(addresses),
                static_cast<double>(after[1] - before[1]) * 1024 / static_cast<double>(addresses),
                FailureNote(flood[0], flood[1]).c_str());
    std::printf("    goal: p50 within 1.05x of the limits off\n\n");
    DistinctSources = false;
    std::fflush(stdout);
}

// ---- (5) identical logins ---------------------------------------------------

// 256 clients that all send the same login bytes: all but the one being
// forwarded are refused (a login equal to one in progress is our own come
// back), so this measures what the appliance spends per connection on them.
void MeasureIdentical(asio::io_context& load) {
    constexpr int N = 20;
    constexpr int Clients = 256;
    std::printf("(5) %d clients sending identical login bytes against %d shards, %u threads, 4 turns of 1 s: "
                "connections/s, logins completed and the appliance's CPU\n",
                Clients, N, Cores);
    Shards shards(N);
    ApplianceProcess appliance(Cores, shards.Ports);
    SameLogin = true;
    Run all;
    for (int round = 0; round < (Smoke ? 1 : 4); ++round) {
        all.Add(Drive(load, appliance.ClientPort, N, Clients, 1L << 30, Smoke ? 300ms : 1000ms, appliance.Pid()));
    }
    SameLogin = false;
    const double connections = static_cast<double>(all.Samples.size() + static_cast<size_t>(all.Failures));
    Expect(connections > 0, "identical logins: no connection was served");
    std::printf("    %7.0f connections/s, %ld completed, %ld refused; appliance CPU %.0f %% of one core, "
                "%.1f us per connection\n\n",
                connections / all.Seconds, static_cast<long>(all.Samples.size()), all.Failures,
                all.CpuMicros / (all.Seconds * 1e4), all.CpuMicros / std::max(1.0, connections));
    std::fflush(stdout);
}

// ---- (3) memory --------------------------------------------------------------

asio::awaitable<void> PendingClient(uint16_t port, std::vector<tcp::socket>& keep, size_t slot, bool readList,
                                    std::atomic<int>& ready) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [error] = co_await socket.async_connect(Loopback(port), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    const Bytes login = LoginBytes(static_cast<long>(slot));
    auto [writeError, n] = co_await asio::async_write(socket, asio::buffer(login), asio::as_tuple(asio::use_awaitable));
    if (writeError) co_return;
    if (readList) {
        Bytes list(46);
        auto [readError, r] = co_await asio::async_read(socket, asio::buffer(list), asio::as_tuple(asio::use_awaitable));
        if (readError) co_return;
    }
    keep[slot] = std::move(socket);
    ready.fetch_add(1);
}

// Sessions that fit: each holds a client and a shard descriptor in the appliance.
int SessionsThatFit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<int>(std::min<long>(MaxSessions, (static_cast<long>(limit.rlim_cur) - 150) / 2));
}

void MeasureMemory(asio::io_context& load, bool waitingForChoice) {
    const int sessions = SessionsThatFit();
    Shards shard(1, waitingForChoice ? 0 : static_cast<int>(std::chrono::milliseconds(AnswerDelay).count()));
    ApplianceProcess appliance(Cores, shard.Ports);
    // Every I/O thread has served a login before the baseline.
    Drive(load, appliance.ClientPort, 1, static_cast<int>(Cores), Cores, 20s, appliance.Pid());
    std::this_thread::sleep_for(300ms);
    const long baseline = RssKiB(appliance.Pid());

    std::vector<tcp::socket> clients;
    clients.reserve(sessions);
    for (int i = 0; i < sessions; ++i) clients.emplace_back(load);
    std::atomic<int> ready{0};
    const auto start = Clock::now();
    constexpr int Batch = 500;
    for (int i = 0; i < sessions; i += Batch) {
        const int end = std::min(sessions, i + Batch);
        for (int slot = i; slot < end; ++slot) {
            asio::co_spawn(asio::make_strand(load),
                           PendingClient(appliance.ClientPort, clients, slot, waitingForChoice, ready), asio::detached);
        }
        while (ready.load() < end && Clock::now() - start < 6s) std::this_thread::sleep_for(1ms);
    }
    long atShard = 0;
    while (atShard < sessions + static_cast<long>(Cores) && Clock::now() - start < AnswerDelay - 1s) {
        const long seen = shard.Process.ReadNumber(500ms);
        if (seen >= 0) atShard = seen;
    }
    std::this_thread::sleep_for(200ms);
    const long peak = RssKiB(appliance.Pid());
    const double opened = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("    waiting for %s: %d sessions (%d ready, %ld at the shard, %.1f s to open): RSS %ld -> %ld KiB, "
                "%.2f KiB per session%s\n",
                waitingForChoice ? "the player's choice " : "the shards' answers", sessions, ready.load(),
                atShard - static_cast<long>(Cores), opened,
                baseline, peak, static_cast<double>(peak - baseline) / std::max(1, ready.load()),
                waitingForChoice ? " (goal <= 4 KiB)" : "");
    Expect(ready.load() > 0, "no session was opened");
    std::promise<void> closed;
    asio::post(load, [&] {
        for (auto& client : clients) {
            boost::system::error_code ignored;
            client.close(ignored);
        }
        closed.set_value();
    });
    closed.get_future().wait();
}

void RaiseFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::printf("open-file limit %llu, %u cores for the appliance\n\n", static_cast<unsigned long long>(limit.rlim_cur),
                Cores);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Smoke = bench::TakeSmokeFlag(argc, argv);
    // A child (the fake shards, the floor) runs on the cores its parent gave it.
    DriverThreads = std::max<unsigned>(4, static_cast<unsigned>(bench::AllowedCpus().size()));
    if (argc >= 4 && std::strcmp(argv[1], "--shards") == 0) return RunShards(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "--floor") == 0) {
        std::vector<tcp::endpoint> shards;
        for (int i = 3; i < argc; ++i) shards.push_back(Loopback(static_cast<uint16_t>(std::atoi(argv[i]))));
        return RunFloor(static_cast<unsigned>(std::atoi(argv[2])), shards);
    }
    const std::string only = argc >= 2 ? argv[1] : "";
    if (Smoke) {
        MaxSessions = 200;
        AnswerDelay = 2s;
    }
    Split = bench::CoreSplit::Of(0.5);
    Split.Print("appliance and floor", "fake shards and load generator");
    Cores = static_cast<unsigned>(Split.Appliance.size());
    DriverThreads = std::max<unsigned>(4, static_cast<unsigned>(Split.Load.size()));
    bench::PinTo(Split.Load);
    RaiseFileLimit();
    asio::io_context load;
    auto work = asio::make_work_guard(load);
    std::vector<std::thread> generator;
    for (unsigned i = 0; i < DriverThreads; ++i) generator.emplace_back([&] { load.run(); });

    std::vector<int> sizes = Smoke ? std::vector<int>{1, 20} : std::vector<int>{1, 20, 100, 500};
    if (only == "latency" && argc >= 3) sizes.assign(1, std::atoi(argv[2]));
    // One I/O thread, and the count the appliance takes by default on the cores it is given.
    std::vector<unsigned> latencyThreads{1u};
    if (Cores > 1) latencyThreads.push_back(Cores);
    if (only == "latency" && argc >= 4) latencyThreads.assign(1, static_cast<unsigned>(std::atoi(argv[3])));
    if (only.empty() || only == "latency") MeasureLatency(load, sizes, latencyThreads);
    const unsigned onlyThreads = only == "throughput" && argc >= 3 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
    if (only.empty() || only == "throughput") MeasureThroughput(load, onlyThreads);
    if (only.empty() || only == "counters") MeasureCounters(load);
    if (only.empty() || only == "identical") MeasureIdentical(load);
    if (only.empty() || only == "limits") MeasureLimits(load);
    if (only.empty() || only == "memory") {
        std::printf("(3) memory per session\n");
        MeasureMemory(load, false);
        MeasureMemory(load, true);
    }
    work.reset();
    load.stop();
    for (auto& t : generator) t.join();
    return Broken ? 1 : 0;
}
