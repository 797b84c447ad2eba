#include "federation/CliCommandHandler.h"

#include "core/Console.h"
#include "core/Text.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/HeartbeatFreshness.h"
#include "federation/ReservedNameRule.h"

namespace quorvel {

namespace {

void PrintHelp() {
    Console::WriteLine("Available CLI Commands:");
    Console::WriteLine("  --add-shard <ShardId> \"<ShardName>\"");
    Console::WriteLine("  --revoke-shard <ShardId>");
    Console::WriteLine("  --list-shards");
    Console::WriteLine("  --allow-legacy-frames <ShardId>");
}

int AddShard(const std::vector<std::string>& arguments, const ProxyConfig& config, KeyStore& keys) {
    if (arguments.size() < 3) {
        Console::WriteLine("Usage: --add-shard <ShardId> \"<ShardName>\"");
        return 0;
    }
    const std::string shardId(Text::Trim(arguments[1]));
    const std::string shardName(Text::Trim(arguments[2]));
    if (auto reserved = FindReservedName(config.ReservedShardNames, shardName)) {
        Console::WriteLine("[Charter Violation] Cannot add '" + shardName + "': matches protected official name '" +
                           *reserved + "'.");
        return 0;
    }
    const AddShardResult added = FederationKeyManager(keys).AddOrRotateShard(
        {.ShardId = shardId, .ShardName = shardName, .Metadata = std::nullopt});
    if (!added.Added) {
        Console::WriteErrorLine("[Registry] " + added.Error);
        return 1;
    }
    Console::WriteLine(Console::Rule);
    Console::WriteLine("  Shard Authorized: " + shardName + " (" + shardId + ")");
    Console::WriteLine("  Unique Secret Key: " + added.Secret);
    Console::WriteLine("  Saved to: " + keys.Location());
    Console::WriteLine(Console::Rule);
    return 0;
}

void RevokeShard(const std::vector<std::string>& arguments, const ProxyConfig& config, KeyStore& keys) {
    if (arguments.size() < 2) {
        Console::WriteLine("Usage: --revoke-shard <ShardId>");
        return;
    }
    const std::string shardId(Text::Trim(arguments[1]));
    if (FederationKeyManager(keys).RevokeShard(shardId)) {
        Console::WriteLine("[Expulsion] Removed '" + shardId + "' from " + config.FederationKeysFile +
                           ". Access revoked immediately.");
    } else {
        Console::WriteLine("[Registry] ShardId '" + shardId + "' was not found in " + config.FederationKeysFile + ".");
    }
}

void AllowLegacyFrames(const std::vector<std::string>& arguments, const ProxyConfig& config, KeyStore& keys) {
    if (arguments.size() < 2) {
        Console::WriteLine("Usage: --allow-legacy-frames <ShardId>");
        return;
    }
    const std::string shardId(Text::Trim(arguments[1]));
    if (FederationKeyManager(keys).AllowLegacyFrames(shardId)) {
        Console::WriteLine("[Registry] '" + shardId + "' may send legacy frames again until its next stamped frame.");
    } else {
        Console::WriteLine("[Registry] ShardId '" + shardId + "' was not found in " + config.FederationKeysFile + ".");
    }
}

std::string SeenPart(const ShardCredential& shard, const ProxyConfig& config, UtcTime now) {
    if (!shard.LastHeartbeatUtc) return "[NEVER SEEN]";
    // Integer division truncates toward zero.
    const int64_t ageTicks = now.Ticks - shard.LastHeartbeatUtc->Ticks;
    if (IsHeartbeatFresh(*shard.LastHeartbeatUtc, now, config.HeartbeatTimeoutSeconds)) {
        return "[ONLINE - " + std::to_string(ageTicks / UtcTime::TicksPerSecond) +
               "s ago | Load: " + std::to_string(shard.LastLoadPercent) + "%]";
    }
    return "[OFFLINE - last seen " + std::to_string(ageTicks / (60 * UtcTime::TicksPerSecond)) + "m ago]";
}

void ListShards(const ProxyConfig& config, KeyStore& keys) {
    const KeyStoreSnapshotPtr store = keys.Read();
    const FederationKeysDocument& document = store->Document();
    const UtcTime now = UtcClock::Now();
    Console::WriteLine("Authorized Federation Shards (" + std::to_string(document.Shards.size()) + "):");
    for (const auto& [shardId, shard] : document.Shards) {
        Console::WriteLine(std::string("  - [") + (shard.Enabled ? "ACTIVE" : "DISABLED") + "] " + shardId + " -> \"" +
                           shard.ShardName.value_or(std::string()) + "\" " + SeenPart(shard, config, now));
    }
}

}  // namespace

int HandleCliCommand(const std::vector<std::string>& arguments, const ProxyConfig& config, KeyStore& keys) {
    const std::string command = arguments.empty() ? std::string() : Text::ToLowerInvariant(arguments[0]);
    if (command == "--add-shard") {
        return AddShard(arguments, config, keys);
    }
    if (command == "--revoke-shard") {
        RevokeShard(arguments, config, keys);
    } else if (command == "--list-shards") {
        ListShards(config, keys);
    } else if (command == "--allow-legacy-frames") {
        AllowLegacyFrames(arguments, config, keys);
    } else {
        PrintHelp();
    }
    return 0;
}

}  // namespace quorvel
