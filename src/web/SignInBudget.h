#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/SharedFailureCounts.h"
#include "core/UtcTime.h"
#include "web/LoginThrottle.h"

namespace quorvel {

// The failure budgets of the sign-in route: one per (client address, account
// name), which a success of that name clears, and a larger one per client
// address, which no success clears, so that neither one's own sign-in between
// guesses nor a new name for each guess buys more attempts. Someone else
// behind the same address spends only the address budget, not an operator's
// own name budget. With shared counts (a cluster), both count every
// appliance's failures.
class SignInBudget {
public:
    struct Settings {
        LoginThrottle::Settings PerName;
        LoginThrottle::Settings PerAddress{.MaxFailures = 50};
        // Kept with the cluster's other appliances; none: this appliance's alone. It must outlive the budget.
        SharedFailureCounts* Shared = nullptr;
    };

    // What the shared counts held when an attempt began, address first; no
    // keys without shared counts, no counts when they were not read in time.
    struct Seen {
        std::array<std::string, 2> Keys;
        std::optional<SharedFailureCounts::Counts> Counts;
    };

    explicit SignInBudget(const Settings& settings)
        : perName_(settings.PerName), perAddress_(settings.PerAddress), settings_(settings) {}

    boost::asio::awaitable<Seen> ReadSharedAsync(boost::asio::ip::address client, std::string name) const;

    // Allowed only when both budgets allow; then Finish once, with the same
    // `seen`. Finish answers the lock-out that this attempt began, the longer
    // one where both began one.
    LoginThrottle::Decision TryBegin(const boost::asio::ip::address& client, std::string_view name, UtcTime now,
                                     const Seen& seen = {});
    std::optional<std::chrono::seconds> Finish(const boost::asio::ip::address& client, std::string_view name,
                                               LoginThrottle::Result result, UtcTime now, const Seen& seen = {});

    // What a client address counts as: an IPv6 address by its /64 (one
    // subscriber's usual share), an IPv4-mapped one as its IPv4 address.
    static std::string AddressKey(const boost::asio::ip::address& client);

private:
    static std::string NameKey(const boost::asio::ip::address& client, std::string_view name);
    void Share(const Seen& seen, LoginThrottle::Result result) const;

    LoginThrottle perName_;
    LoginThrottle perAddress_;
    const Settings settings_;
};

}  // namespace quorvel
