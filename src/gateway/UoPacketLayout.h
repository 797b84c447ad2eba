#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Ids and lengths of every packet of the login exchange, in one place.
struct UoPacketLayout {
    // The first thing a client sends: 0xEF and 20 bytes, or any other first byte and 3 more.
    static constexpr uint8_t LoginSeedId = 0xEF;
    static constexpr std::size_t LoginSeedLength = 21;
    static constexpr std::size_t LegacySeedLength = 4;
    static constexpr std::size_t MaxSeedLength = LoginSeedLength;

    static constexpr uint8_t AccountLoginId = 0x80;
    static constexpr std::size_t AccountLoginLength = 62;
    // After the id: the account name, NUL-padded, then the password.
    static constexpr std::size_t AccountNameLength = 30;

    // Packets of variable length: the id, then their whole length in 16 bits.
    static constexpr std::size_t VariableHeaderLength = 3;

    static constexpr uint8_t ServerListId = 0xA8;
    static constexpr uint8_t ServerListSystemInfoFlag = 0x5D;
    static constexpr std::size_t ServerListHeaderLength = 6;
    static constexpr std::size_t ServerListEntryLength = 40;
    static constexpr std::size_t ServerListNameField = 32;
    static constexpr std::size_t ServerListNameBytes = ServerListNameField - 1;
    // A 16-bit length field holds at most 6 + 40 * 1638 bytes.
    static constexpr std::size_t MaxServerListEntries = 1638;

    // Sent by some shards before their server list; variable length.
    static constexpr uint8_t ClientVersionRequestId = 0xBD;

    static constexpr uint8_t LoginDeniedId = 0x82;
    static constexpr uint8_t DeniedNoShardActive = 5;
    static constexpr uint8_t DeniedNotAccepted = 3;
    // "Your account has been blocked": what a shard's own limiter answers, and no statement on the password.
    static constexpr uint8_t DeniedBlocked = 2;

    static constexpr uint8_t SelectServerId = 0xA0;
    static constexpr std::size_t SelectServerLength = 3;

    static constexpr uint8_t ConnectToGameServerId = 0x8C;
    static constexpr std::size_t ConnectToGameServerLength = 11;
};

}  // namespace quorvel
