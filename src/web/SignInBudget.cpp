#include "web/SignInBudget.h"

#include "core/IpNetwork.h"

namespace quorvel {

namespace {

// Longer names share the budget of their first bytes: stricter, never looser,
// and a guesser cannot make the table hold megabytes per entry.
constexpr std::size_t NameKeyLength = 128;

}  // namespace

std::string SignInBudget::AddressKey(const boost::asio::ip::address& client) {
    const boost::asio::ip::address plain = IpNetwork::Unmapped(client);
    if (plain.is_v4()) return plain.to_string();
    return IpNetwork::Enclosing(plain, 64).ToString();
}

std::string SignInBudget::NameKey(const boost::asio::ip::address& client, std::string_view name) {
    // A name may hold any character but the address key never holds a space.
    return AddressKey(client) + " " + std::string(name.substr(0, NameKeyLength));
}

LoginThrottle::Decision SignInBudget::TryBegin(const boost::asio::ip::address& client, std::string_view name,
                                               UtcTime now) {
    const std::string address = AddressKey(client);
    const LoginThrottle::Decision byAddress = perAddress_.TryBegin(address, now);
    if (!byAddress.Allowed) return byAddress;
    const LoginThrottle::Decision byName = perName_.TryBegin(NameKey(client, name), now);
    if (!byName.Allowed) perAddress_.Finish(address, LoginThrottle::Result::Inconclusive, now);
    return byName;
}

void SignInBudget::Finish(const boost::asio::ip::address& client, std::string_view name, LoginThrottle::Result result,
                          UtcTime now) {
    perName_.Finish(NameKey(client, name), result, now);
    const bool failed = result == LoginThrottle::Result::Failed;
    perAddress_.Finish(AddressKey(client), failed ? result : LoginThrottle::Result::Inconclusive, now);
}

}  // namespace quorvel
