// Cost of one key store Load and one Save (and a heartbeat, which is a load
// and a save under the lock) for stores of 1, 100 and 1,000 shards.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/Random.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"

using namespace quorvel;

namespace {

struct Figures {
    double medianUs;
    double p90Us;
    double meanUs;
};

Figures Measure(int iterations, const std::function<void()>& operation) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        auto start = std::chrono::steady_clock::now();
        operation();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10], sum / samples.size()};
}

FederationKeysDocument MakeDocument(int shards) {
    FederationKeysDocument document;
    document.Appliance.PublicHost = "login.example.org";
    for (int i = 0; i < shards; ++i) {
        ShardCredential shard;
        shard.ShardName = "Benchmark Shard " + std::to_string(i);
        shard.Description = "A shard of the federation with a description of ordinary length.";
        shard.Website = "https://shard" + std::to_string(i) + ".example.org";
        shard.Discord = "https://discord.example/invite" + std::to_string(i);
        shard.Era = "T2A";
        shard.Ruleset = "Siege rules";
        shard.SecretKey = Random::HexUpper(32);
        shard.EmulatorType = "ModernUO";
        shard.PublicIp = "203.0.113." + std::to_string(i % 250);
        shard.LastHeartbeatUtc = UtcClock::Now();
        shard.LastLoadPercent = static_cast<uint8_t>(i % 100);
        shard.CurrentPlayers = static_cast<uint16_t>(i * 3);
        document.Shards.emplace_back("shard-" + std::to_string(i), std::move(shard));
    }
    return document;
}

void Print(const char* what, int shards, size_t bytes, const Figures& f) {
    std::printf("%-16s shards=%5d file=%8zu bytes  median=%9.1f us  p90=%9.1f us  mean=%9.1f us\n", what, shards,
                bytes, f.medianUs, f.p90Us, f.meanUs);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/quorvel-keystore-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path dir = pattern;
    const std::string path = (dir / "federation_keys.json").string();

    std::printf("Key store cost per operation (file in %s)\n", dir.c_str());
    for (int shards : {1, 100, 1000}) {
        FederationKeysDocument document = MakeDocument(shards);
        FederationKeyManager::Save(path, document);
        const size_t bytes = std::filesystem::file_size(path);
        const int iterations = shards >= 1000 ? 100 : 400;

        Print("Load", shards, bytes, Measure(iterations, [&] { FederationKeyManager::Load(path); }));
        Print("Save", shards, bytes, Measure(iterations, [&] { FederationKeyManager::Save(path, document); }));
        const std::string text = FederationKeyManager::Serialize(document);
        Print("Serialize only", shards, bytes, Measure(iterations, [&] { FederationKeyManager::Serialize(document); }));
        Print("Parse only", shards, bytes, Measure(iterations, [&] { FederationKeyManager::Parse(text); }));
        Print("RecordHeartbeat", shards, bytes, Measure(iterations, [&] {
                  FederationKeyManager::RecordHeartbeat(path, "shard-0", UtcClock::Now(), 5, 10);
              }));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
