#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/LatencyHistogram.h"
#include "federation/RegisteredShard.h"
#include "federation/ShardActivity.h"
#include "status/ListenerBoard.h"

namespace quorvel {

class DirectoryPublisherService;
class KeyStore;
class ShardActivityBook;
struct LoginCounters;

// Open connections of one kind against their cap.
struct ConnectionCount {
    std::string Kind;
    std::size_t Current = 0;
    std::size_t Limit = 0;
};

// Everything the appliance counts and knows about itself at one moment, read
// together for the operator's tools.
class ApplianceStatus {
public:
    struct Sources {
        const LoginCounters& Logins;
        const ShardActivityBook& Shards;
        const ListenerBoard& Listeners;
        KeyStore& Keys;
        std::function<std::vector<RegisteredShardPtr>()> ActiveShards;
        std::function<std::vector<ConnectionCount>()> Connections;
        const DirectoryPublisherService* Publisher = nullptr;  // none: publishing is off
    };

    struct LiveShard {
        std::string ShardId;
        std::string ShardName;
        unsigned LoadPercent = 0;
        unsigned CurrentPlayers = 0;
    };

    struct Snapshot {
        uint64_t LoginsStarted = 0, LoginsCompleted = 0, LoginsAllRefused = 0;
        LatencyHistogram::Snapshot LoginDurations;
        // By LoginCounters::RefusalLabels: connections closed at accept and logins no shard was asked for.
        std::vector<std::pair<std::string, uint64_t>> ClientRefusals;
        uint64_t HeartbeatsAccepted = 0, HeartbeatsRefused = 0;
        uint64_t UnknownIdsRefused = 0;  // refused frames of ids the key store does not hold
        std::vector<ShardActivity::Snapshot> Shards;  // by id
        std::vector<ListenerBoard::Entry> Listeners;
        std::vector<ConnectionCount> Connections;
        std::vector<LiveShard> Active;
        uint64_t PlayersOnline = 0;
        std::optional<std::size_t> AuthorisedShards;  // none: the key store could not be read
        std::string KeyStoreError;
        std::optional<UtcTime> DirectoryTime;  // none: nothing published yet
        std::string DirectoryResult;           // "not configured", or the latest outcome's line
        UtcTime Now;
    };

    explicit ApplianceStatus(Sources sources) : sources_(std::move(sources)) {}

    // Reads the key store: blocking work.
    Snapshot Read() const;

private:
    Sources sources_;
};

}  // namespace quorvel
