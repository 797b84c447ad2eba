/*
 * Limits sign-in attempts by running each one through two throttles, first the client address and
 * then the address together with the account name. An attempt starts with ReadSharedAsync where
 * counts are shared, goes on to TryBegin and, when allowed, ends with one Finish. The Seen value
 * from the first step is passed through the others, so that they work with the same keys and
 * counts.
 */
#include "web/SignInBudget.h"

#include <algorithm>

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

boost::asio::awaitable<SignInBudget::Seen> SignInBudget::ReadSharedAsync(boost::asio::ip::address client,
                                                                         std::string name) const {
    Seen seen;
    // With no shared store or both budgets off, the keys stay empty, which Share later takes as
    // the sign to write nothing.
    if (!settings_.Shared || !(settings_.PerName.Enabled() || settings_.PerAddress.Enabled())) co_return seen;
    // The order is fixed: index 0 is the address and index 1 the name, here and wherever Seen is
    // used.
    seen.Keys = {settings_.Shared->KeyOf("sign-in-address", AddressKey(client)),
                 settings_.Shared->KeyOf("sign-in-name", NameKey(client, name))};
    // Named before it is awaited: g++ 12 destroys temporaries that own memory twice in a co_await expression.
    auto reading = settings_.Shared->ReadAsync(seen.Keys);
    seen.Counts = co_await std::move(reading);
    co_return seen;
}

LoginThrottle::Decision SignInBudget::TryBegin(const boost::asio::ip::address& client, std::string_view name,
                                               UtcTime now, const Seen& seen) {
    // Null when no counts were read, which leaves the throttles with their local failures.
    const SharedFailureCount* byAddressSeen = seen.Counts ? &(*seen.Counts)[0] : nullptr;
    const SharedFailureCount* byNameSeen = seen.Counts ? &(*seen.Counts)[1] : nullptr;
    const std::string address = AddressKey(client);
    const LoginThrottle::Decision byAddress = perAddress_.TryBegin(address, now, byAddressSeen);
    if (!byAddress.Allowed) return byAddress;
    const LoginThrottle::Decision byName = perName_.TryBegin(NameKey(client, name), now, byNameSeen);
    // The address throttle has already begun this attempt, and the caller calls Finish only for
    // allowed ones, so it is closed here without counting as a failure or success.
    if (!byName.Allowed) perAddress_.Finish(address, LoginThrottle::Result::Inconclusive, now, byAddressSeen);
    return byName;
}

std::optional<std::chrono::seconds> SignInBudget::Finish(const boost::asio::ip::address& client,
                                                         std::string_view name, LoginThrottle::Result result,
                                                         UtcTime now, const Seen& seen) {
    const SharedFailureCount* byAddressSeen = seen.Counts ? &(*seen.Counts)[0] : nullptr;
    const SharedFailureCount* byNameSeen = seen.Counts ? &(*seen.Counts)[1] : nullptr;
    auto byName = perName_.Finish(NameKey(client, name), result, now, byNameSeen);
    const bool failed = result == LoginThrottle::Result::Failed;
    // A success reaches the address budget as inconclusive; passed on as it is, an own sign-in
    // between guesses could clear that budget.
    auto byAddress = perAddress_.Finish(AddressKey(client), failed ? result : LoginThrottle::Result::Inconclusive, now,
                                        byAddressSeen);
    Share(seen, result);
    // Lock-outs of 60 and 300 seconds give 300, since the client has to wait for both.
    if (byName && byAddress) return std::max(*byName, *byAddress);
    return byName ? byName : byAddress;
}

void SignInBudget::Share(const Seen& seen, LoginThrottle::Result result) const {
    if (!settings_.Shared || seen.Keys[0].empty()) return;
    // A failure counts against both keys, each with its own window, while a success clears the
    // name key only.
    if (result == LoginThrottle::Result::Failed) {
        if (settings_.PerAddress.Enabled()) settings_.Shared->Add(seen.Keys[0], settings_.PerAddress.Window);
        if (settings_.PerName.Enabled()) settings_.Shared->Add(seen.Keys[1], settings_.PerName.Window);
    } else if (result == LoginThrottle::Result::Succeeded && seen.Counts && (*seen.Counts)[1].Failures > 0) {
        // Where no count was seen a success writes nothing.
        settings_.Shared->Clear(seen.Keys[1]);
    }
}

}  // namespace quorvel
