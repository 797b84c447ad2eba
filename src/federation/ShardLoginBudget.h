#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "federation/FederationKeysDocument.h"

namespace quorvel {

// How many logins the appliance may send one shard, so that the shard's own
// connection limiter never takes the appliance, which carries every player's
// login, for a flood.
struct ShardLoginBudget {
    enum class Rule : uint8_t {
        Unlimited,
        // At most `Logins` in any 60 s.
        PerMinute,
        // ModernUO's IPRateLimiter, which cannot be turned off: it counts the
        // connections of an address while each comes within 10 s of the one
        // before and refuses the 11th, with a ban that doubles on each
        // further try. Up to `Logins` are sent in such a run, then none until
        // the shard has been left alone for longer than its 10 s.
        ModernUoLimiter,
    };

    Rule Kind = Rule::Unlimited;
    uint32_t Logins = 0;

    static constexpr uint32_t MostPerMinute = 100'000;
    // One below the limiter's 10, for a connection of the appliance's own.
    static constexpr uint32_t ModernUoRun = 9;
    // The limiter's 10 s, and a second for the way there.
    static constexpr std::chrono::seconds ModernUoQuiet{11};

    static ShardLoginBudget PerMinute(uint32_t logins) {
        return logins == 0 ? ShardLoginBudget{} : ShardLoginBudget{Rule::PerMinute, logins};
    }
    // The shard's own setting, or else its emulator's default for a shard
    // registered at `registered`; none stands for a host name, which ModernUO
    // never exempts.
    static ShardLoginBudget For(const ShardCredential& credential,
                                const std::optional<boost::asio::ip::address>& registered);
    // Whether ModernUO lets connections from this kind of address through
    // unlimited: loopback, private, link-local and shared (CGNAT) IPv4
    // blocks, and IPv6 unique-local and link-local ones. IPv6 loopback is not
    // among them there.
    static bool ModernUoExempts(const boost::asio::ip::address& address);

    // "unlimited", "3 logins a minute", "9 logins per 10 s (ModernUO's limiter)".
    std::string Describe() const;

    // An operator's setting as the command line takes it: a whole number of
    // logins per minute up to MostPerMinute (0: no limit), or "default"
    // (none). Not valid when it is neither.
    struct Setting {
        bool Valid = false;
        std::optional<uint32_t> LoginsPerMinute;
    };
    static Setting ParseSetting(std::string_view text);
    // The operator's message for a setting out of range, or none.
    static std::optional<std::string> CheckSetting(std::optional<int64_t> loginsPerMinute);
    static std::string SettingRefusal();
    // What a setting means, for the operator's lines.
    static std::string DescribeSetting(std::optional<uint32_t> loginsPerMinute);

    bool operator==(const ShardLoginBudget&) const = default;
};

}  // namespace quorvel
