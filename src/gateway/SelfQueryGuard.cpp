#include "gateway/SelfQueryGuard.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/HostAddresses.h"

namespace quorvel {

namespace ip = boost::asio::ip;

namespace {

ip::address Plain(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

struct SelfQueryGuard::Forwarding::Stripe {
    std::mutex Mutex;
    std::unordered_map<std::string_view, const QueriedShards*> Logins;
};

SelfQueryGuard::SelfQueryGuard() : stripes_(std::make_unique<Forwarding::Stripe[]>(StripeCount)) {}

SelfQueryGuard::~SelfQueryGuard() = default;

SelfQueryGuard::QueriedShards::QueriedShards(const std::vector<RegisteredShardPtr>& shards)
    : shards_(shards), ended_(std::make_unique<std::atomic<bool>[]>(shards.size())) {}

void SelfQueryGuard::QueriedShards::MarkEnded(std::size_t index) noexcept {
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
    std::string names = waiting(false);
    return names.empty() ? waiting(true) : names;
}

SelfQueryGuard::Forwarding::Forwarding(Forwarding&& other) noexcept : stripe_(other.stripe_), login_(other.login_) {
    other.stripe_ = nullptr;
}

SelfQueryGuard::Forwarding& SelfQueryGuard::Forwarding::operator=(Forwarding&& other) noexcept {
    if (this != &other) {
        Release();
        stripe_ = other.stripe_;
        login_ = other.login_;
        other.stripe_ = nullptr;
    }
    return *this;
}

SelfQueryGuard::Forwarding::~Forwarding() { Release(); }

void SelfQueryGuard::Forwarding::Release() noexcept {
    if (!stripe_) return;
    std::lock_guard lock(stripe_->Mutex);
    stripe_->Logins.erase(login_);
    stripe_ = nullptr;
}

void SelfQueryGuard::SetListening(const ip::address& address, uint16_t port) {
    listenAddress_ = Plain(address);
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
                                                               const QueriedShards& queried) {
    const std::string_view login(reinterpret_cast<const char*>(loginBytes.data()), loginBytes.size());
    Forwarding::Stripe& stripe = stripes_[std::hash<std::string_view>{}(login) % StripeCount];
    std::lock_guard lock(stripe.Mutex);
    auto [entry, inserted] = stripe.Logins.try_emplace(login, &queried);
    // Read under the lock: the entry's session cannot end its fan-out meanwhile.
    if (!inserted) return {std::nullopt, entry->second->Waiting()};
    return {Forwarding(&stripe, login), {}};
}

}  // namespace quorvel
