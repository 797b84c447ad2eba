/*
 * Recognizes a login that arrives again while it is still being forwarded, and lets a retry take
 * over a login whose client has gone. BeginForwarding enters the login's bytes in one of several
 * locked maps; a second arrival of the same bytes gets the names of the shards still waited for,
 * or hands its connection to the first session through the Flight. That session collects it with
 * RetryAsync, or with End as it leaves the map. IsOwnListener separately tells whether a target
 * address and port are this listener.
 */
#include "gateway/SelfQueryGuard.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/HostAddresses.h"

namespace quorvel {

namespace ip = boost::asio::ip;

namespace {

// Asio holds an IPv4 address and its IPv4-mapped IPv6 form unequal, so both are brought to one
// form before comparing.
ip::address Plain(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

// Kept on the heap, so that the map's pointer stays valid when the Forwarding that owns it moves.
struct SelfQueryGuard::Forwarding::Flight {
    explicit Flight(const QueriedShards& queried) : Queried(queried) {}
    const QueriedShards& Queried;
    // The rest under the stripe's mutex: sessions of other threads meet here.
    bool ClientGone = false;
    // A retry that took the login over, until its session collects it.
    std::optional<HandedClient> Retry;
    // Made once the session waits for a retry; each retry signals it.
    std::optional<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> RetryArrived;
};

struct SelfQueryGuard::Forwarding::Stripe {
    std::mutex Mutex;
    // The keys are views: the login's bytes must stay in place until the entry is erased.
    std::unordered_map<std::string_view, Flight*> Logins;
};

SelfQueryGuard::SelfQueryGuard() : stripes_(std::make_unique<Forwarding::Stripe[]>(StripeCount)) {}

SelfQueryGuard::~SelfQueryGuard() = default;

SelfQueryGuard::QueriedShards::QueriedShards(const std::vector<RegisteredShardPtr>& shards)
    : shards_(shards), ended_(std::make_unique<std::atomic<bool>[]>(shards.size())) {}

void SelfQueryGuard::QueriedShards::MarkEnded(std::size_t index) noexcept {
    // Relaxed is enough: the flag publishes no other data.
    ended_[index].store(true, std::memory_order_relaxed);
}

std::string SelfQueryGuard::QueriedShards::Waiting() const {
    auto waiting = [this](bool all) {
        std::string names;
        for (std::size_t i = 0; i < shards_.size(); ++i) {
            if (!all && ended_[i].load(std::memory_order_relaxed)) continue;
            if (!names.empty()) names += " or ";
            names += shards_[i]->ShardName;
        }
        return names;
    };
    // With A, B and C queried and B ended this gives "A or C"; once all have ended, every name is
    // given rather than none.
    std::string names = waiting(false);
    return names.empty() ? waiting(true) : names;
}

SelfQueryGuard::Forwarding::Forwarding(Stripe* stripe, std::string_view login, std::unique_ptr<Flight> flight)
    : stripe_(stripe), login_(login), flight_(std::move(flight)) {}

SelfQueryGuard::Forwarding::Forwarding(Forwarding&& other) noexcept
    : stripe_(std::exchange(other.stripe_, nullptr)), login_(other.login_), flight_(std::move(other.flight_)) {}

SelfQueryGuard::Forwarding& SelfQueryGuard::Forwarding::operator=(Forwarding&& other) noexcept {
    if (this != &other) {
        // Without this the entry held so far would stay in the map, pointing to a freed Flight.
        Release();
        stripe_ = std::exchange(other.stripe_, nullptr);
        login_ = other.login_;
        flight_ = std::move(other.flight_);
    }
    return *this;
}

SelfQueryGuard::Forwarding::~Forwarding() { Release(); }

void SelfQueryGuard::Forwarding::Release() noexcept {
    if (stripe_) {
        std::lock_guard lock(stripe_->Mutex);
        stripe_->Logins.erase(login_);
        stripe_ = nullptr;
    }
    // Out of the map, no other session reaches it any more.
    flight_.reset();
}

void SelfQueryGuard::Forwarding::ClientGone() {
    std::lock_guard lock(stripe_->Mutex);
    flight_->ClientGone = true;
}

boost::asio::awaitable<HandedClient> SelfQueryGuard::Forwarding::RetryAsync() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        std::optional<HandedClient> retry;
        {
            std::lock_guard lock(stripe_->Mutex);
            if (flight_->Retry) {
                retry.emplace(std::move(*flight_->Retry));
                // A moved-from optional still holds a value, which the next call would return as a
                // client without a descriptor.
                flight_->Retry.reset();
            } else if (!flight_->RetryArrived) {
                // Made under the lock that BeginForwarding takes, so a retry is either seen above
                // or finds the channel. The one slot keeps a signal sent before the wait starts.
                flight_->RetryArrived.emplace(executor, 1);
            }
        }
        if (retry) co_return std::move(*retry);
        // A signal may be left from a retry collected before the wait; the loop looks again.
        co_await flight_->RetryArrived->async_receive(boost::asio::use_awaitable);
    }
}

std::optional<HandedClient> SelfQueryGuard::Forwarding::End() {
    std::optional<HandedClient> retry;
    if (stripe_) {
        std::lock_guard lock(stripe_->Mutex);
        stripe_->Logins.erase(login_);
        stripe_ = nullptr;
        // Taken in the same locked step as the erase, so no retry can arrive in between and be
        // lost.
        if (flight_->Retry) retry.emplace(std::move(*flight_->Retry));
    }
    flight_.reset();
    return retry;
}

void SelfQueryGuard::SetListening(const ip::address& address, uint16_t port) {
    listenAddress_ = Plain(address);
    // Stored last: IsOwnListener reads listenAddress_ only after it has seen a port other than 0.
    port_.store(port);
}

bool SelfQueryGuard::IsOwnListener(const ip::address& address, int32_t port) const {
    const uint16_t own = port_.load();
    if (own == 0 || port != own) return false;
    const ip::address target = Plain(address);
    // A connection to the unspecified address goes to this host's loopback.
    if (listenAddress_.is_unspecified()) {
        return target.is_unspecified() || target.is_loopback() || HostAddresses::IsOwn(target);
    }
    return target == listenAddress_ || (target.is_unspecified() && listenAddress_ == ip::address_v4::loopback());
}

SelfQueryGuard::ForwardAttempt SelfQueryGuard::BeginForwarding(std::span<const uint8_t> loginBytes,
                                                               const QueriedShards& queried,
                                                               const HandOver& handOver) {
    const std::string_view login(reinterpret_cast<const char*>(loginBytes.data()), loginBytes.size());
    Forwarding::Stripe& stripe = stripes_[std::hash<std::string_view>{}(login) % StripeCount];
    auto flight = std::make_unique<Forwarding::Flight>(queried);
    std::lock_guard lock(stripe.Mutex);
    auto [entry, inserted] = stripe.Logins.try_emplace(login, flight.get());
    // The mutex is still held here; a moved-from Forwarding has no stripe_, so its destructor does
    // not lock it again.
    if (inserted) return {Forwarding(&stripe, login, std::move(flight)), {}};
    // Under the lock the entry's session cannot end its fan-out meanwhile,
    // and of two retries only one finds the client gone.
    Forwarding::Flight& inFlight = *entry->second;
    if (!inFlight.ClientGone || !handOver) return {std::nullopt, inFlight.Queried.Waiting()};
    // If handOver throws, ClientGone stays set and the next retry can still take over.
    inFlight.Retry.emplace(handOver());
    inFlight.ClientGone = false;
    // A full channel needs no second signal, and without a channel RetryAsync or End finds the
    // retry itself.
    if (inFlight.RetryArrived) inFlight.RetryArrived->try_send(boost::system::error_code{});
    return {std::nullopt, {}, true};
}

}  // namespace quorvel
