// Heartbeats through the real appliance binary (its standard output to
// /dev/null), against key stores of many shards:
//
// (1) accepted heartbeats per second at 100, 1,000 and 10,000 authorised
//     shards from 32 concurrent senders, beside the floor: the physical file
//     work of one heartbeat done in plain C++ in the same run (read the file
//     twice, write a temporary copy, fsync it, rename it over, fsync the
//     directory), one after another;
// (2) the largest store that stays live when every shard sends one heartbeat
//     per 30 s: each level offers shards/30 heartbeats per second on their
//     schedule; it holds when every heartbeat is answered OK and the p99
//     reply, counted from its scheduled time, is under 1 s;
// (3) an honest heartbeat's reply time, idle and while 32 senders flood the
//     port with frames whose signature is wrong (2,000-shard store);
// (4) accepted and refused heartbeats per second of the appliance against its
//     copy without activity counters and per-minute rings
//     (quorvel-appliance-uncounted beside this program), in alternating turns
//     of the same load (100-shard store).
//
// The appliance and the senders run on disjoint cores (printed first).
//
// Usage: registration_bench [--smoke] [appliance binary] [throughput|capacity|flood|counters ...];
// the binary defaults to ../quorvel-appliance beside this program, so that
// the figures of an older build can be taken by the same driver; without
// section names the first three run. --smoke runs each at its smallest size for a
// second or two.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "core/AtomicFile.h"
#include "core/MinuteCounts.h"
#include "core/Random.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/FrameSignature.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace quorvel;

namespace {

// SendOne arms one timer with this for the whole exchange, so connecting, writing and reading
// share the 5 s rather than having 5 s each.
constexpr auto ReplyLimit = 5s;  // a heartbeat not answered by then counts as failed

// How long each level or phase is driven; --smoke shortens them all.
struct Timing {
    std::chrono::seconds Throughput{5};
    std::chrono::seconds Floor{2};
    std::chrono::seconds Capacity{15};
    std::chrono::seconds Flood{6};
};
// Set at most once, in main before any section runs, and only read afterwards, so the sections use
// it without a lock.
Timing Times;

bench::CoreSplit Cores;

// A part that measured nothing (no heartbeat accepted, nothing refused)
// means the benchmark no longer drives the appliance as it should.
bool Broken = false;
// Records the problem and lets the remaining sections run; main turns the flag into exit status 1
// at the end. Check, by contrast, throws and so ends the whole run.
void Expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "registration_bench: %s\n", what);
    Broken = true;
}

// The load loops hold pointers or references to these strings instead of copying them, so a vector
// of shards must stay unchanged and alive until the senders using it have finished.
struct Shard {
    std::string Id;
    std::string Frame;     // signed: accepted
    std::string BadFrame;  // a wrong signature: refused
};

tcp::endpoint Loopback(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Takes the values by copy because it sorts them, leaving the caller's list as it was. The index
// is q times the count, rounded down: of 200 values, q = 0.99 picks index 198, the second largest.
// The min keeps q = 1 inside the vector, and an empty list gives 0, so a p99 of 0 can also mean
// that nothing was answered.
double Percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())))];
}

// A key store of `count` shards with ordinary metadata, as an operator's would be.
std::vector<Shard> WriteStore(const std::string& path, int count) {
    FederationKeysDocument document;
    std::vector<Shard> shards;
    for (int i = 0; i < count; ++i) {
        ShardCredential shard;
        const std::string id = "shard-" + std::to_string(i);
        const std::string name = "Bench Realm " + std::to_string(i);
        shard.ShardName = name;
        shard.Description = "A shard of the federation with a description of ordinary length.";
        shard.Website = "https://shard" + std::to_string(i) + ".example.org";
        shard.Discord = "https://discord.example/invite" + std::to_string(i);
        shard.Era = "T2A";
        shard.Ruleset = "Siege rules";
        shard.SecretKey = Random::HexUpper(32);
        shard.EmulatorType = "ModernUO";
        shard.PublicIp = "203.0.113." + std::to_string(i % 250);
        shard.LastHeartbeatUtc = UtcClock::Now();
        // The id and name in the frame must be the very strings stored for the shard and passed to
        // the signature. The text ends in a bar, so the signature becomes the last field and the
        // newline closes the frame.
        const std::string text = "REG|" + id + "|" + name + "|127.0.0.1|2593|2593|10|20|0|1|";
        // Both frames are built before the credential is moved into the document below, since the
        // signature needs its secret key. The bad frame differs from the good one only in its last
        // field, so a refusal comes down to the signature.
        shards.push_back({id, text + FrameSignature::Legacy(*shard.SecretKey, id, name) + "\n",
                          text + std::string(64, 'A') + "\n"});
        document.Shards.emplace_back(id, std::move(shard));
    }
    AtomicFile::Write(path, KeyStoreCodec::Serialize(document));
    return shards;
}

// ---- the floor: one heartbeat's file work, plainly ---------------------------

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

std::string ReadWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "open");
    std::string content;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return content;
}

// Each round writes back exactly the bytes it read, so the store is unchanged afterwards and an
// appliance can be started on it. No appliance may be running on the same file meanwhile;
// Throughput calls this before its appliance starts and again after it has stopped.
double FloorPerSecond(const std::string& path, std::chrono::seconds duration) {
    // The copy sits beside the store because rename replaces a file atomically only within one
    // file system.
    const std::string temporary = path + ".floor";
    const std::string directory = std::filesystem::path(path).parent_path().string();
    long rounds = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < duration) {
        std::string check = ReadWhole(path);
        std::string content = ReadWhole(path);
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Check(fd >= 0, "open temporary");
        // write may take fewer bytes than it was offered, so the loop continues from where the
        // last call stopped.
        for (size_t done = 0; done < content.size();) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            Check(n > 0, "write");
            done += static_cast<size_t>(n);
        }
        // Comes before the rename so that the new name never points to contents that have not
        // reached the disk. The directory is synced afterwards because the rename itself is a
        // change to the directory.
        Check(::fsync(fd) == 0, "fsync");
        ::close(fd);
        Check(::rename(temporary.c_str(), path.c_str()) == 0, "rename");
        int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
        ++rounds;
    }
    // The time limit is checked only between rounds and the last round may run past it, so the
    // rate divides by the time really spent, not by the requested duration.
    return static_cast<double>(rounds) / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the appliance ---------------------------------------------------------

class Appliance {
public:
    // Starts the binary as a child process and returns once its registration port accepts a
    // connection, so callers can send frames and start their clocks at once. The child runs in the
    // work directory, where MakeLevel has put the key store and the pages directory. Throws if the
    // child exits early or does not listen within 60 s.
    Appliance(const std::string& binary, const std::filesystem::path& workdir) : regPort_(bench::ReservedPort()) {
        const std::string client = std::to_string(bench::ReservedPort());
        const std::string web = "http://127.0.0.1:" + std::to_string(bench::ReservedPort());
        const std::string reg = std::to_string(regPort_);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child inherits the affinity main set for the load, so it has to move to the
            // appliance's cores before exec, which keeps the setting.
            bench::PinTo(Cores.Appliance);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            // _exit ends the child without running the parent's exit handlers or flushing its
            // copied output buffers a second time. Status 126 stands for a failed chdir and 127,
            // below, for a failed exec.
            if (::chdir(workdir.c_str()) != 0) ::_exit(126);
            ::setenv("CLIENT_PORT", client.c_str(), 1);
            ::setenv("REG_PORT", reg.c_str(), 1);
            ::setenv("ASPNETCORE_URLS", web.c_str(), 1);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            int status = 0;
            // Without this check a child that died at once would cost the full 60 s wait. The
            // status in the message is the raw wait status, with the exit code in its high byte: a
            // failed exec, code 127, shows as 127 * 256 = 32512.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the appliance exited at start (status " + std::to_string(status) + "): " + binary);
            }
            asio::io_context io;
            tcp::socket socket(io);
            boost::system::error_code error;
            // The probe sends nothing; its socket closes when the constructor returns or the next
            // attempt begins. Destructors do not run for an object whose constructor throws, which
            // is why the timeout path after the loop kills and reaps the child itself.
            socket.connect(Loopback(regPort_), error);
            if (!error) return;
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the appliance did not start: " + binary);
    }
    // Asks the process to stop with SIGINT, gives it 100 waits of 50 ms, about 5 s, and then kills
    // it. Either way the child is reaped before this returns, so the next user of the same store
    // directory never overlaps with it.
    ~Appliance() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGINT);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    uint16_t Port() const { return regPort_; }
    pid_t Pid() const { return pid_; }

private:
    uint16_t regPort_;
    pid_t pid_ = -1;
};

// ---- heartbeats ------------------------------------------------------------

struct Outcome {
    std::mutex Mutex;
    std::vector<double> LatenciesMs;
    long Ok = 0;
    long Refused = 0;
    long Failed = 0;

    void Add(bool ok, bool refused, double ms) {
        std::lock_guard lock(Mutex);
        if (ok) {
            ++Ok;
            LatenciesMs.push_back(ms);
        } else if (refused) {
            ++Refused;
            LatenciesMs.push_back(ms);
        } else {
            // A failed heartbeat leaves no latency behind, so the percentiles describe answered
            // ones only. A good p99 therefore says little unless Failed is looked at too, as
            // Capacity does.
            ++Failed;
        }
    }
};

// One connection, one frame, the reply; `since` is when it was due.
asio::awaitable<void> SendOne(tcp::endpoint target, const std::string& frame, Clock::time_point since,
                              Outcome& outcome) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    asio::steady_timer limit(executor, ReplyLimit);
    // Closing the socket makes the pending connect, write or read complete with an error, which
    // resumes the coroutine. A cancelled timer calls the handler with an error set, and then the
    // socket must not be touched, since the coroutine may already have ended.
    limit.async_wait([&socket](boost::system::error_code error) {
        if (!error) socket.close();
    });
    std::string reply;
    auto [connectError] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (!connectError) {
        auto [writeError, written] =
            co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (!writeError) {
            // Without a completion condition this reads until the peer closes the connection or an
            // error occurs. A reply after which the connection stayed open would be held until the
            // time limit and counted with a latency of about 5000 ms.
            auto [readError, read] =
                co_await asio::async_read(socket, asio::dynamic_buffer(reply), asio::as_tuple(asio::use_awaitable));
            (void)readError;  // end of stream ends the read
            (void)read;
        }
    }
    limit.cancel();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    // The reply must be exactly a UTF-8 byte order mark, OK and a newline to count as accepted;
    // anything that is neither this nor an ERR reply, including an empty one, counts as failed.
    // The second literal is split because E is a hex digit and would otherwise be read as part of
    // the \xBF escape.
    outcome.Add(reply == "\xEF\xBB\xBFOK\n", reply.starts_with("\xEF\xBB\xBF" "ERR|"), ms);
}

// Threads that run one io_context. The destructor drops the work guard and joins, so it blocks
// until every coroutine spawned on the context has finished; callers rely on it to wait for
// outstanding replies.
class ClientThreads {
public:
    explicit ClientThreads(int threads) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~ClientThreads() {
        work_.reset();
        for (auto& t : threads_) t.join();
    }
    // Must be declared before the work guard, which is built from it, as members are initialised
    // in the order of declaration. The threads start in the constructor's body, when both exist.
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
    std::vector<std::thread> threads_;
};

// `senders` closed loops, each sending the next frame as soon as the last was answered.
void ClosedLoop(uint16_t port, const std::vector<const std::string*>& frames, int senders, Clock::time_point until,
                Outcome& outcome) {
    // Its destructor holds the function until every sender has seen the deadline and its last
    // reply, so the caller may read the outcome on return. It also keeps the parameters, which the
    // senders capture by reference, alive long enough. The call can thus overrun `until` by up to
    // one exchange.
    ClientThreads clients(4);
    for (int s = 0; s < senders; ++s) {
        asio::co_spawn(
            asio::make_strand(clients.io),
            [&, s]() -> asio::awaitable<void> {
                // The seed is fixed per sender (1 for sender 0, 7920 for sender 1), so senders
                // pick different shards while each run and each build draws the same sequences.
                std::mt19937 random(static_cast<unsigned>(s) * 7919u + 1);
                while (Clock::now() < until) {
                    const std::string& frame = *frames[random() % frames.size()];
                    co_await SendOne(Loopback(port), frame, Clock::now(), outcome);
                }
            },
            asio::detached);
    }
}

// One heartbeat every `interval`, each due on its schedule whatever the last did.
void OpenLoop(uint16_t port, const std::vector<Shard>& shards, std::chrono::nanoseconds interval,
              Clock::time_point until, Outcome& outcome, asio::io_context& io) {
    // Returns at once, with the schedule running on io. The shards, the outcome and io are
    // captured by reference, so the caller must keep them alive until its ClientThreads is
    // destroyed, which waits for the schedule and all its heartbeats.
    asio::co_spawn(
        io,
        [&, port, interval, until]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor);
            size_t next = 0;
            // The due time advances by the interval, not from the current time. If the loop falls
            // behind, the timer is already expired and the missed heartbeats go out immediately,
            // and their latency still counts from when they were due, so a stall shows up in the
            // percentiles.
            for (auto due = Clock::now(); due < until; due += interval) {
                timer.expires_at(due);
                co_await timer.async_wait(asio::use_awaitable);
                const std::string& frame = shards[next++ % shards.size()].Frame;
                // Spawned and not awaited, so a slow reply cannot delay the next heartbeat. Each
                // has its own strand, and many may be in flight at once.
                asio::co_spawn(asio::make_strand(io), SendOne(Loopback(port), frame, due, outcome), asio::detached);
            }
        },
        asio::detached);
}

struct Level {
    std::filesystem::path Dir;
    std::vector<Shard> Shards;
};

// Sections that use the same count share a directory: 1,000 shards appear in both Throughput and
// Capacity. An existing directory is accepted and its key store is written anew with fresh keys,
// so only the frames of the latest call match the file.
Level MakeLevel(const std::filesystem::path& root, int count) {
    Level level{root / ("store-" + std::to_string(count)), {}};
    std::filesystem::create_directories(level.Dir / "Web" / "Pages");  // the web host needs its pages directory
    level.Shards = WriteStore((level.Dir / "federation_keys.json").string(), count);
    return level;
}

void Throughput(const std::string& binary, const std::filesystem::path& root, const std::vector<int>& counts) {
    std::printf("\n(1) accepted heartbeats/s, 32 senders, %lld s per level\n",
                static_cast<long long>(Times.Throughput.count()));
    std::printf("%8s %10s %12s %12s %10s %10s %8s\n", "shards", "file KiB", "accepted/s", "floor/s", "ratio",
                "p99 ms", "failed");
    for (int count : counts) {
        Level level = MakeLevel(root, count);
        const std::string path = (level.Dir / "federation_keys.json").string();
        const double kib = static_cast<double>(std::filesystem::file_size(path)) / 1024.0;
        // Measured on both sides of the appliance's run and averaged, so that a steady change in
        // disk speed during the level falls on both figures of the ratio.
        const double floorBefore = FloorPerSecond(path, Times.Floor);
        Outcome outcome;
        std::vector<const std::string*> frames;
        for (const auto& shard : level.Shards) frames.push_back(&shard.Frame);
        double rate = 0;
        {
            // The inner scope stops the appliance before the second floor measurement, which
            // rewrites the same file.
            Appliance appliance(binary, level.Dir);
            const auto start = Clock::now();
            ClosedLoop(appliance.Port(), frames, 32, start + Times.Throughput, outcome);
            // Ok is divided by the time until the last reply came in, not the nominal length,
            // because heartbeats accepted after the deadline are counted as well.
            rate = static_cast<double>(outcome.Ok) / std::chrono::duration<double>(Clock::now() - start).count();
        }
        const double floor = (floorBefore + FloorPerSecond(path, Times.Floor)) / 2;
        Expect(outcome.Ok > 0, "no heartbeat was accepted");
        std::printf("%8d %10.0f %12.1f %12.1f %10.2f %10.1f %8ld\n", count, kib, rate, floor,
                    rate > 0 ? floor / rate : 0.0, Percentile(outcome.LatenciesMs, 0.99), outcome.Failed);
        std::fflush(stdout);
    }
    std::printf("ratio = floor / accepted (the goal is at most 2; below 1 the appliance beats one file write per heartbeat)\n");
}

void Capacity(const std::string& binary, const std::filesystem::path& root, const std::vector<int>& counts) {
    std::printf("\n(2) one heartbeat per shard per 30 s, %lld s per level\n",
                static_cast<long long>(Times.Capacity.count()));
    std::printf("%8s %12s %10s %10s %10s %8s %s\n", "shards", "offered/s", "ok", "p50 ms", "p99 ms", "failed",
                "live");
    int largest = 0;
    for (int count : counts) {
        Level level = MakeLevel(root, count);
        Outcome outcome;
        {
            Appliance appliance(binary, level.Dir);
            // Declared after the appliance, so it is destroyed first: the outstanding heartbeats
            // are answered or time out while the appliance still runs. The outcome is complete
            // only when this scope closes.
            ClientThreads clients(4);
            // 1,000 shards give 30 ms between heartbeats, about 33 per second and 500 in a 15 s
            // level; 80,000 shards give 375 us. A level shorter than 30 s reaches only the first
            // shards of the store, half of them at 15 s.
            const auto interval = std::chrono::nanoseconds(30'000'000'000LL / count);
            OpenLoop(appliance.Port(), level.Shards, interval, Clock::now() + Times.Capacity, outcome, clients.io);
        }
        const double p99 = Percentile(outcome.LatenciesMs, 0.99);
        // Failures and refusals are tested separately because the p99 leaves out the failed ones
        // and includes refused ones.
        const bool live = outcome.Failed == 0 && outcome.Refused == 0 && p99 < 1000;
        Expect(outcome.Ok > 0, "no scheduled heartbeat was accepted");
        if (live) largest = count;
        std::printf("%8d %12.1f %10ld %10.1f %10.1f %8ld %s\n", count, count / 30.0, outcome.Ok,
                    Percentile(outcome.LatenciesMs, 0.5), p99, outcome.Failed + outcome.Refused, live ? "yes" : "no");
        std::fflush(stdout);
        std::filesystem::remove_all(level.Dir);
        // The counts are in rising order, so the search stops at the first store that does not
        // hold and reports the last one that did.
        if (!live) break;
    }
    std::printf("largest store that stays live: %d shards\n", largest);
}

void Flood(const std::string& binary, const std::filesystem::path& root, int shards) {
    std::printf("\n(3) an honest heartbeat (10 per s) idle and during a flood of bad frames from 32 senders, %d shards\n",
                shards);
    Level level = MakeLevel(root, shards);
    Appliance appliance(binary, level.Dir);
    // Returns only when its client thread has been joined, so the outcome can be read straight
    // afterwards. In 6 s at 100 ms it sends about 60 heartbeats, and the p99 of 60 values is index
    // 59, the slowest one.
    auto honest = [&](Clock::time_point until, Outcome& outcome) {
        ClientThreads clients(1);
        OpenLoop(appliance.Port(), level.Shards, 100ms, until, outcome, clients.io);
    };
    Outcome idle;
    honest(Clock::now() + Times.Flood, idle);

    Outcome during, bad;
    std::vector<const std::string*> badFrames;
    for (const auto& shard : level.Shards) badFrames.push_back(&shard.BadFrame);
    const auto start = Clock::now();
    // Runs beside the honest heartbeats with the same end time. ClosedLoop blocks its caller,
    // hence the extra thread, and its result may be read only after the join below.
    std::thread flood([&] { ClosedLoop(appliance.Port(), badFrames, 32, start + Times.Flood, bad); });
    honest(start + Times.Flood, during);
    flood.join();
    const double badRate = static_cast<double>(bad.Refused) / std::chrono::duration<double>(Clock::now() - start).count();
    Expect(idle.Ok > 0 && during.Ok > 0, "no honest heartbeat was accepted");
    Expect(bad.Refused > 0, "no bad frame was refused");
    const double idleP99 = Percentile(idle.LatenciesMs, 0.99);
    const double floodP99 = Percentile(during.LatenciesMs, 0.99);
    std::printf("%-7s p50 %8.2f ms  p99 %8.2f ms  ok %5ld  failed %ld\n", "idle", Percentile(idle.LatenciesMs, 0.5),
                idleP99, idle.Ok, idle.Failed + idle.Refused);
    std::printf("%-7s p50 %8.2f ms  p99 %8.2f ms  ok %5ld  failed %ld   (bad frames refused: %.0f/s)\n", "flood",
                Percentile(during.LatenciesMs, 0.5), floodP99, during.Ok, during.Failed + during.Refused, badRate);
    std::printf("flood p99 / idle p99 = %.2f (the goal is at most 2)\n", idleP99 > 0 ? floodP99 / idleP99 : 0.0);
}

// Resolved from the running program's real path, so it does not depend on the directory the
// benchmark was started in.
std::string UncountedBinary() {
    return (std::filesystem::canonical("/proc/self/exe").parent_path() / "quorvel-appliance-uncounted").string();
}

// What one build did over all its turns.
struct CountersSide {
    const char* Name;
    std::string Binary;
    long Accepted = 0, Refused = 0;
    double AcceptedSeconds = 0, RefusedSeconds = 0;
    double AcceptedCpuMicros = 0, RefusedCpuMicros = 0;  // the appliance's

    // Starts a fresh appliance and drives it first with good and then with bad frames, adding to
    // the totals. Both builds work on the same level directory, so turns must run one after
    // another.
    void Turn(const Level& level, std::chrono::seconds length) {
        std::vector<const std::string*> good, bad;
        for (const auto& shard : level.Shards) {
            good.push_back(&shard.Frame);
            bad.push_back(&shard.BadFrame);
        }
        Appliance appliance(Binary, level.Dir);
        Outcome accepted, refused;
        auto start = Clock::now();
        // CPU time is read after startup and again after each load, and only the differences are
        // added, so the cost of starting the process is left out.
        double cpu = bench::ProcessCpuMicros(appliance.Pid());
        ClosedLoop(appliance.Port(), good, 32, start + length, accepted);
        AcceptedSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        AcceptedCpuMicros += bench::ProcessCpuMicros(appliance.Pid()) - cpu;
        start = Clock::now();
        cpu = bench::ProcessCpuMicros(appliance.Pid());
        ClosedLoop(appliance.Port(), bad, 32, start + length, refused);
        RefusedSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        RefusedCpuMicros += bench::ProcessCpuMicros(appliance.Pid()) - cpu;
        Accepted += accepted.Ok;
        Refused += refused.Refused;
        Expect(accepted.Ok > 0 && refused.Refused > 0, "a turn of the counters part measured nothing");
    }
};

// The two ring adds of one heartbeat, on every appliance core at once and all
// for one shard id, as a flood of one id's frames would make them; nanoseconds.
double RingNanosPerHeartbeat(unsigned threads, long heartbeats) {
    auto everyId = std::make_unique<MinuteCounts<2, 4>>();
    // Shared by all the workers on purpose: every thread adds for the same id, so the result
    // includes the cost of cores contending for the same counters.
    auto oneId = std::make_unique<MinuteCounts<5>>();
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    std::vector<double> seconds(threads);
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // New threads inherit the load cores from main, so each worker moves itself before
            // timing begins. It then waits for the flag, so that thread creation is not timed and
            // the adds overlap.
            bench::PinTo(Cores.Appliance);
            while (!go.load()) std::this_thread::yield();
            const auto start = Clock::now();
            for (long n = 0; n < heartbeats; ++n) {
                everyId->Add(1, MinuteCounts<2>::CurrentMinute());
                oneId->Add(4, MinuteCounts<2>::CurrentMinute());
            }
            seconds[t] = std::chrono::duration<double>(Clock::now() - start).count();
        });
    }
    go = true;
    for (auto& worker : workers) worker.join();
    // Uses the slowest thread and the heartbeats of one thread, not of all together: 0.05 s for
    // 1,000,000 heartbeats is 50 ns each.
    return *std::max_element(seconds.begin(), seconds.end()) * 1e9 / static_cast<double>(heartbeats);
}

void Counters(const std::string& binary, const std::filesystem::path& root, int count, int turns, bool smokeRun) {
    std::printf("\n(4) heartbeats/s, appliance | the same without activity counters, %d shards, 32 senders, "
                "%d alternating turns of %lld s per kind\n",
                count, turns, static_cast<long long>(Times.Throughput.count()));
    Level level = MakeLevel(root, count);
    CountersSide with{"counted", binary}, without{"uncounted", UncountedBinary()};
    for (int turn = 0; turn < turns; ++turn) {
        // Each build goes first every other turn, so that a drift of the machine falls on both.
        CountersSide& first = turn % 2 == 0 ? with : without;
        CountersSide& second = turn % 2 == 0 ? without : with;
        first.Turn(level, Times.Throughput);
        second.Turn(level, Times.Throughput);
    }
    const auto rate = [](long n, double seconds) { return seconds > 0 ? static_cast<double>(n) / seconds : 0.0; };
    // Rates come from the sums over all turns, not from an average of each turn's rate. In these
    // names 1 is the build with counters and 0 the one without, so 97 against 100 per second
    // prints as -3.0 %.
    const double a1 = rate(with.Accepted, with.AcceptedSeconds), a0 = rate(without.Accepted, without.AcceptedSeconds);
    const double r1 = rate(with.Refused, with.RefusedSeconds), r0 = rate(without.Refused, without.RefusedSeconds);
    const auto perOne = [](double micros, long n) { return n > 0 ? micros / static_cast<double>(n) : 0.0; };
    const double ca1 = perOne(with.AcceptedCpuMicros, with.Accepted), ca0 = perOne(without.AcceptedCpuMicros, without.Accepted);
    const double cr1 = perOne(with.RefusedCpuMicros, with.Refused), cr0 = perOne(without.RefusedCpuMicros, without.Refused);
    std::printf("    accepted: %9.1f | %9.1f /s (%+.1f %%), CPU/heartbeat %6.1f | %6.1f us\n", a1, a0,
                a0 > 0 ? (a1 / a0 - 1) * 100 : 0.0, ca1, ca0);
    std::printf("    refused:  %9.1f | %9.1f /s (%+.1f %%), CPU/heartbeat %6.1f | %6.1f us\n", r1, r0,
                r0 > 0 ? (r1 / r0 - 1) * 100 : 0.0, cr1, cr0);
    // Each heartbeat adds to two rings: every id's together and its own id's.
    const double ringNanos = RingNanosPerHeartbeat(static_cast<unsigned>(Cores.Appliance.size()), smokeRun ? 1000 : 1'000'000);
    // The CPU figure is in microseconds, so it is multiplied by 1000 to match the nanoseconds: 50
    // ns against 20 us is 0.25 %.
    std::printf("    per-minute rings: %.0f ns per heartbeat (%zu threads at once), %.3f %% of a refused one's CPU\n",
                ringNanos, Cores.Appliance.size(), cr1 > 0 ? ringNanos / (cr1 * 1000) * 100 : 0.0);
    std::printf("    goal: under 3 %% apart (machine shared: see CPU/heartbeat)\n");
}

std::string DefaultBinary() {
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "quorvel-appliance").string();
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::TakeSmokeFlag(argc, argv);
    // The values follow the order of Timing's members: throughput, floor, capacity, flood.
    if (smoke) Times = Timing{1s, 1s, 2s, 1s};
    auto isSection = [](const std::string& word) {
        return word == "throughput" || word == "capacity" || word == "flood" || word == "counters";
    };
    // A first word that is not a section name is taken as the binary. Later words are compared
    // with the section names, and one that matches none selects nothing.
    const bool binaryGiven = argc > 1 && !isSection(argv[1]);
    const std::string binary = binaryGiven ? argv[1] : DefaultBinary();
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // An open loop can hold many sockets at once when replies are slow, so the soft limit is
        // raised to the hard one. This has to happen before an appliance is started, as the child
        // inherits the limit.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char pattern[] = "/tmp/quorvel-registration-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path root = pattern;
    std::printf("registration_bench: %s\n", binary.c_str());
    Cores = bench::CoreSplit::Of(0.25);
    Cores.Print("appliance", "senders");
    // Done before any thread exists, so the client threads and the floor measurement, which runs
    // on this thread, stay on the load cores by inheritance.
    bench::PinTo(Cores.Load);
    std::vector<std::string> sections(argv + std::min(argc, binaryGiven ? 2 : 1), argv + argc);
    auto wanted = [&](const std::string& name) {
        return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
    };
    const bool countersWanted = std::find(sections.begin(), sections.end(), "counters") != sections.end();
    try {
        if (wanted("throughput")) Throughput(binary, root, smoke ? std::vector<int>{100} : std::vector<int>{100, 1000, 10000});
        if (wanted("capacity")) {
            Capacity(binary, root, smoke ? std::vector<int>{1000} : std::vector<int>{1000, 2000, 5000, 10000, 20000, 40000, 80000});
        }
        if (wanted("flood")) Flood(binary, root, smoke ? 100 : 2000);
        // Against the build beside this program, so only when asked for, or in the smoke run.
        if (countersWanted || (smoke && sections.empty())) Counters(binary, root, 100, smoke ? 1 : 6, smoke);
    } catch (const std::exception& e) {
        // An exception from any section ends the run here; the sections after it are skipped, and
        // the temporary stores are removed on this path too.
        std::fprintf(stderr, "registration_bench: %s\n", e.what());
        std::filesystem::remove_all(root);
        return 1;
    }
    std::filesystem::remove_all(root);
    return Broken ? 1 : 0;
}
