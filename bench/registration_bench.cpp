// Heartbeats through the real registration listener against a key store of
// 100 shards, from 1, 16 and 256 concurrent senders. Every accepted frame
// costs two key store reads and one rewrite; the figure that matters is how
// close accepted frames per second come to that bare file work, measured in
// the same run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/BlockingPool.h"
#include "core/Console.h"
#include "core/Shutdown.h"
#include "federation/FederationKeyManager.h"
#include "federation/RegistrationListener.h"
#include "federation/ShardRegistry.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace quorvel;

namespace {

constexpr int ShardCount = 100;
constexpr auto RunFor = std::chrono::seconds(4);

struct Shard {
    std::string Id;
    std::string Name;
    std::string Frame;
};

double BareLoadLoadSavePerSecond(const std::string& path, std::chrono::seconds duration) {
    long rounds = 0;
    auto start = Clock::now();
    while (Clock::now() - start < duration) {
        auto check = FederationKeyManager::Load(path);
        auto record = FederationKeyManager::Load(path);
        FederationKeyManager::Save(path, record);
        ++rounds;
    }
    return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

struct SenderResults {
    std::mutex Mutex;
    std::vector<double> LatenciesMs;
    long Accepted = 0;
    long Failed = 0;
};

asio::awaitable<void> Sender(tcp::endpoint target, const std::vector<Shard>& shards, size_t first,
                             Clock::time_point until, SenderResults& results) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<double> latencies;
    long accepted = 0, failed = 0;
    for (size_t i = first; Clock::now() < until; i += 7) {
        const Shard& shard = shards[i % shards.size()];
        auto begin = Clock::now();
        tcp::socket socket(executor);
        auto [connectError] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
        if (connectError) {
            ++failed;
            continue;
        }
        auto [writeError, written] =
            co_await asio::async_write(socket, asio::buffer(shard.Frame), asio::as_tuple(asio::use_awaitable));
        std::string reply;
        auto [readError, read] =
            co_await asio::async_read(socket, asio::dynamic_buffer(reply), asio::as_tuple(asio::use_awaitable));
        (void)written;
        (void)read;
        (void)readError;  // end of stream ends the read
        auto end = Clock::now();
        if (!writeError && reply == "\xEF\xBB\xBFOK\n") {
            ++accepted;
            latencies.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        } else {
            ++failed;
        }
    }
    std::lock_guard lock(results.Mutex);
    results.Accepted += accepted;
    results.Failed += failed;
    results.LatenciesMs.insert(results.LatenciesMs.end(), latencies.begin(), latencies.end());
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main() {
    char pattern[] = "/tmp/quorvel-registration-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    std::filesystem::path dir = pattern;

    ProxyConfig config;
    config.FederationKeysFile = (dir / "federation_keys.json").string();
    config.RegistrationPort = 0;

    std::vector<Shard> shards;
    {
        Console::Capture quiet;
        for (int i = 0; i < ShardCount; ++i) {
            Shard shard{"shard-" + std::to_string(i), "Bench Realm " + std::to_string(i), ""};
            std::string secret = FederationKeyManager::AddOrRotateShard(config.FederationKeysFile, shard.Id, shard.Name);
            shard.Frame = "REG|" + shard.Id + "|" + shard.Name + "|127.0.0.1|2593|2594|10|20|0|1|" +
                          ShardRegistry::ComputeSignature(secret, shard.Id, shard.Name) + "\n";
            shards.push_back(std::move(shard));
        }
    }

    asio::io_context serverIo;
    auto serverWork = asio::make_work_guard(serverIo);
    std::vector<std::thread> serverThreads;
    serverThreads.emplace_back([&] { serverIo.run(); });  // one I/O thread, as the appliance runs
    BlockingPool pool(std::max(4u, std::thread::hardware_concurrency()));
    Shutdown shutdown;

    std::printf("registration_bench: key store of %d shards, %lld s per run\n", ShardCount,
                static_cast<long long>(RunFor.count()));
    std::printf("%8s %14s %16s %8s %10s %10s %8s\n", "senders", "accepted/s", "bare L+L+S/s", "ratio", "p50 ms",
                "p99 ms", "failed");
    {
        Console::Capture quiet;  // one heartbeat line per frame
        ShardRegistry registry(config);
        TaskGroup connections;
        RegistrationListener listener(config, registry, [&] { return asio::any_io_executor(serverIo.get_executor()); },
                                      pool, connections, {}, asio::ip::address_v4::loopback());
        auto running = asio::co_spawn(asio::make_strand(serverIo), listener.StartAsync(shutdown), asio::use_future);
        while (listener.BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tcp::endpoint target(asio::ip::address_v4::loopback(), listener.BoundPort());

        for (int senders : {1, 16, 256}) {
            // fsync times drift; bracket each run with the bare measure and take the mean.
            double bareBefore = BareLoadLoadSavePerSecond(config.FederationKeysFile, std::chrono::seconds(2));

            asio::io_context clientIo;
            SenderResults results;
            auto until = Clock::now() + RunFor;
            auto start = Clock::now();
            for (int s = 0; s < senders; ++s) {
                asio::co_spawn(asio::make_strand(clientIo), Sender(target, shards, static_cast<size_t>(s), until, results),
                               asio::detached);
            }
            std::vector<std::thread> clientThreads;
            for (int i = 0; i < 4; ++i) clientThreads.emplace_back([&] { clientIo.run(); });
            for (auto& t : clientThreads) t.join();
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            double rate = results.Accepted / seconds;
            double bare = (bareBefore + BareLoadLoadSavePerSecond(config.FederationKeysFile, std::chrono::seconds(2))) / 2;

            std::printf("%8d %14.1f %16.1f %8.2f %10.2f %10.2f %8ld\n", senders, rate, bare,
                        rate > 0 ? bare / rate : 0.0, Percentile(results.LatenciesMs, 0.50),
                        Percentile(results.LatenciesMs, 0.99), results.Failed);
            std::fflush(stdout);
        }
        shutdown.Request();
        running.get();
    }
    std::printf("ratio = bare Load+Load+Save per second / accepted frames per second (1.00 = no overhead)\n");

    serverWork.reset();
    for (auto& t : serverThreads) t.join();
    std::filesystem::remove_all(dir);
    return 0;
}
