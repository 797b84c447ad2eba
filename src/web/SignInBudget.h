#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "core/UtcTime.h"
#include "web/LoginThrottle.h"

namespace quorvel {

// The failure budgets of the sign-in route: one per (client address, account
// name), which a success of that name clears, and a larger one per client
// address, which no success clears, so that neither one's own sign-in between
// guesses nor a new name for each guess buys more attempts. Someone else
// behind the same address spends only the address budget, not an operator's
// own name budget.
class SignInBudget {
public:
    struct Settings {
        LoginThrottle::Settings PerName;
        LoginThrottle::Settings PerAddress{.MaxFailures = 50};
    };

    explicit SignInBudget(const Settings& settings) : perName_(settings.PerName), perAddress_(settings.PerAddress) {}

    // Allowed only when both budgets allow; then Finish once.
    LoginThrottle::Decision TryBegin(const boost::asio::ip::address& client, std::string_view name, UtcTime now);
    void Finish(const boost::asio::ip::address& client, std::string_view name, LoginThrottle::Result result,
                UtcTime now);

    // What a client address counts as: an IPv6 address by its /64 (one
    // subscriber's usual share), an IPv4-mapped one as its IPv4 address.
    static std::string AddressKey(const boost::asio::ip::address& client);

private:
    static std::string NameKey(const boost::asio::ip::address& client, std::string_view name);

    LoginThrottle perName_;
    LoginThrottle perAddress_;
};

}  // namespace quorvel
