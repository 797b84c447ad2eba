// Cost of the key store's operations for stores of 100, 1,000 and 10,000
// shards. A heartbeat is counted as it really is: the signature check's load,
// then the record's load and save. "warm" is the usual case, the file being
// the one this process last wrote; "cold" has another process change the
// file before every heartbeat, so that both loads parse it again. The floor
// is the same file work in plain C++: read the file twice, write a temporary
// copy, fsync it, rename it over the file, fsync the directory.
// --smoke: the smallest store, a few iterations.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/Random.h"
#include "core/UtcTime.h"
#include "core/AtomicFile.h"
#include "federation/FederationKeyManager.h"
#include "federation/FileKeyStore.h"

using namespace quorvel;

namespace {

// What one Measure call yields, in microseconds; Print turns it into a line of the table.
struct Figures {
    double medianUs;
    double p90Us;
};

// Takes one sample per run of operation. The between step runs before each sample, the first
// included, but outside the clock, so preparing a cold file costs the figure nothing. At least one
// iteration is required, since the result is read from the samples by index.
Figures Measure(int iterations, const std::function<void()>& operation,
                const std::function<void()>& between = {}) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        if (between) between();
        auto start = std::chrono::steady_clock::now();
        operation();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // Both are plain picks from the sorted samples, with no averaging: 30 samples give indexes 15
    // and 27, and the 3 of a smoke run give 1 and 2, so there the p90 is the slowest run.
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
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
        // The remainder keeps the last octet within 0 to 249; addresses repeat from shard 250 on,
        // while ids stay unique.
        shard.PublicIp = "203.0.113." + std::to_string(i % 250);
        shard.LastHeartbeatUtc = UtcClock::Now();
        shard.LastLoadPercent = static_cast<uint8_t>(i % 100);
        // The largest store ends at 9,999 * 3 = 29,997, which still fits 16 bits.
        shard.CurrentPlayers = static_cast<uint16_t>(i * 3);
        // Ids run from shard-0 to shard-(shards - 1); main builds the ids it looks up by the same
        // pattern.
        document.Shards.emplace_back("shard-" + std::to_string(i), std::move(shard));
    }
    return document;
}

// A file that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void FloorHeartbeat(const std::string& path) {
    // Read for its cost alone, as the signature check's load; the bytes written back come from the
    // second read.
    const std::string check = ReadWhole(path);
    const std::string content = ReadWhole(path);
    // The copy lies in the same directory, so the rename stays within one file system and replaces
    // the file in one step.
    const std::string temporary = path + ".floor";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A write may take fewer bytes than offered, so the loop goes on from what is done.
    for (size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), path.c_str());
    // The rename changes the directory, so the directory needs its own fsync to make the new name
    // durable.
    int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
}

void Print(const char* what, int shards, size_t bytes, const Figures& f) {
    std::printf("%-28s shards=%6d file=%9zu bytes  median=%10.1f us  p90=%10.1f us\n", what, shards, bytes,
                f.medianUs, f.p90Us);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::TakeSmokeFlag(argc, argv);
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/quorvel-keystore-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path dir = pattern;
    const std::string path = (dir / "federation_keys.json").string();

    std::printf("Key store cost per operation (file in %s)\n", dir.c_str());
    for (int shards : smoke ? std::vector<int>{100} : std::vector<int>{100, 1000, 10000}) {
        FederationKeysDocument document = MakeDocument(shards);
        AtomicFile::Write(path, KeyStoreCodec::Serialize(document));
        FileKeyStore store(path);
        FederationKeyManager keys(store);
        const size_t bytes = std::filesystem::file_size(path);
        // Larger stores cost more per run, so they get fewer: 400, 100 and 30.
        const int iterations = smoke ? 3 : shards >= 10000 ? 30 : shards >= 1000 ? 100 : 400;
        const std::string text = KeyStoreCodec::Serialize(document);
        // A shard from the middle of the store: shard-50 of 100.
        const std::string id = "shard-" + std::to_string(shards / 2);
        // Another process's edit: the same text under a new inode.
        auto touch = [&] {
            // The stream is a temporary that closes at the end of its statement, so the text is
            // fully handed over before the rename. It also puts back the original heartbeat
            // values.
            const std::string other = path + ".other";
            std::ofstream(other, std::ios::binary | std::ios::trunc) << text;
            std::filesystem::rename(other, path);
        };
        auto heartbeat = [&] {
            // The signature check's load; the shard found is not used.
            store.Read()->FindShard(id);
            keys.RecordHeartbeats({{id, UtcClock::Now(), 5, 10}});
        };

        Print("Parse only", shards, bytes, Measure(iterations, [&] { KeyStoreCodec::Parse(text); }));
        Print("Serialize only", shards, bytes, Measure(iterations, [&] { KeyStoreCodec::Serialize(document); }));
        auto load = [&] { FederationKeysDocument copy = store.Read()->Document(); };
        Print("Load (warm)", shards, bytes, Measure(iterations, load));
        Print("Load (cold)", shards, bytes, Measure(iterations, load, touch));
        // There is no whole-document save any more: the nearest change is the appliance settings'.
        auto settings = [&] {
            store.Modify([&](KeyStoreEdit& edit) {
                // The same host that MakeDocument set, so the size of the file does not drift
                // between runs.
                edit.Appliance().PublicHost = "login.example.org";
                return true;
            });
        };
        Print("Appliance settings change", shards, bytes, Measure(iterations, settings));
        Print("Heartbeat L+L+S (warm)", shards, bytes, Measure(iterations, heartbeat));
        Print("Heartbeat L+L+S (cold)", shards, bytes, Measure(iterations, heartbeat, touch));
        std::vector<HeartbeatRecord> batch;
        // Spreads the batch over the store: with 100 shards the ids are 0, 3, 6 and so on up to
        // 96. Stores of at least 32 shards give 32 different ids.
        for (int i = 0; i < 32; ++i) batch.push_back({"shard-" + std::to_string(i * shards / 32), UtcClock::Now(), 1, 2});
        Print("32 heartbeats, one save", shards, bytes,
              Measure(iterations, [&] { keys.RecordHeartbeats(batch); }));
        // Replaces the file with its own bytes, behind the store's back, so it runs as the last
        // measurement on this store.
        Print("Floor: the file work, plain", shards, bytes, Measure(iterations, [&] { FloorHeartbeat(path); }));
        std::printf("\n");
    }
    std::filesystem::remove_all(dir);
    return 0;
}
