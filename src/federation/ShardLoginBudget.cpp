/*
 * Chooses how many logins a shard may be sent, and parses, checks and words the operator's setting
 * for it. An operator's number comes first; without one, the emulator type and the registered
 * address decide between ModernUO's limit and none. The result is a plain value that holds only
 * the rule and its number, and counts no logins itself.
 */
#include "federation/ShardLoginBudget.h"

#include <algorithm>
#include <array>

#include "core/IpNetwork.h"
#include "core/Text.h"

namespace quorvel {

bool ShardLoginBudget::ModernUoExempts(const boost::asio::ip::address& address) {
    // As ModernUO's NetworkUtilities.IsPrivateNetwork lists them.
    static const std::array<IpNetwork, 8> exempt{
        *IpNetwork::Parse("127.0.0.0/8"),  *IpNetwork::Parse("192.168.0.0/16"), *IpNetwork::Parse("10.0.0.0/8"),
        *IpNetwork::Parse("172.16.0.0/12"), *IpNetwork::Parse("169.254.0.0/16"), *IpNetwork::Parse("100.64.0.0/10"),
        *IpNetwork::Parse("fc00::/7"),      *IpNetwork::Parse("fe80::/10"),
    };
    // An IPv4-mapped address is reached over IPv4, and seen there as IPv4.
    const auto reached = IpNetwork::Unmapped(address);
    // The blocks do not depend on each other's order; one match is enough.
    for (const IpNetwork& network : exempt) {
        if (network.Contains(reached)) return true;
    }
    return false;
}

ShardLoginBudget ShardLoginBudget::For(const ShardCredential& credential,
                                       const std::optional<boost::asio::ip::address>& registered) {
    // A setting of 0 also ends here: PerMinute turns it into Unlimited, so an operator can lift
    // the ModernUO default with it.
    if (credential.LoginsPerMinute) return PerMinute(*credential.LoginsPerMinute);
    const bool modernUo = Text::EqualsIgnoreCase(credential.EmulatorType.value_or(std::string()), "ModernUO");
    if (modernUo && !(registered && ModernUoExempts(*registered))) return {Rule::ModernUoLimiter, ModernUoRun};
    return {};
}

ShardLoginBudget::Setting ShardLoginBudget::ParseSetting(std::string_view text) {
    text = Text::Trim(text);
    if (Text::EqualsIgnoreCase(text, "default")) return {true, std::nullopt};
    // Checking for digits first keeps out signs, inner spaces and empty text, so "-1", "+5" and "1
    // 000" are all refused whatever the integer parser would accept.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto value = digits ? Text::TryParseInteger(text, 0, MostPerMinute) : std::nullopt;
    // Leaves Valid false. "default" has no number either, so callers must test Valid before
    // reading LoginsPerMinute.
    if (!value) return {};
    return {true, static_cast<uint32_t>(*value)};
}

std::optional<std::string> ShardLoginBudget::CheckSetting(std::optional<int64_t> loginsPerMinute) {
    // The wide signed type lets -1 or a number beyond 32 bits be refused here, before anything
    // narrows it to uint32_t.
    if (!loginsPerMinute || (*loginsPerMinute >= 0 && *loginsPerMinute <= MostPerMinute)) return std::nullopt;
    return SettingRefusal();
}

std::string ShardLoginBudget::SettingRefusal() {
    return "LoginsPerMinute must be a whole number from 0 (no limit) to " + std::to_string(MostPerMinute) +
           ", or default.";
}

std::string ShardLoginBudget::DescribeSetting(std::optional<uint32_t> loginsPerMinute) {
    if (loginsPerMinute) return PerMinute(*loginsPerMinute).Describe();
    // Without a number the budget depends on the shard's emulator and address, which are not known
    // here, so both cases are spelled out.
    return "its emulator's default (ModernUO at a public address: " + std::to_string(ModernUoRun) +
           " logins per 10 s, as its limiter counts; any other: unlimited)";
}

std::string ShardLoginBudget::Describe() const {
    switch (Kind) {
        case Rule::PerMinute:
            return std::to_string(Logins) + (Logins == 1 ? " login a minute" : " logins a minute");
        case Rule::ModernUoLimiter:
            return std::to_string(Logins) + " logins per 10 s (ModernUO's limiter)";
        case Rule::Unlimited:
            break;
    }
    return "unlimited";
}

}  // namespace quorvel
