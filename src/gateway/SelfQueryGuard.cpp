#include "gateway/SelfQueryGuard.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

namespace {

// Interfaces rarely change; reading them once a few seconds keeps the check cheap.
constexpr auto HostAddressesLifetime = std::chrono::seconds(5);

ip::address Plain(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

std::vector<ip::address> ReadHostAddresses() {
    std::vector<ip::address> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            addresses.push_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            ip::address_v6::bytes_type bytes;
            std::copy(v6->sin6_addr.s6_addr, v6->sin6_addr.s6_addr + 16, bytes.begin());
            addresses.push_back(ip::address_v6(bytes, v6->sin6_scope_id));
        }
    }
    return addresses;
}

std::optional<tcp::endpoint> LocalEndpointOf(int descriptor) {
    tcp::endpoint local;
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(descriptor, local.data(), &length) != 0) return std::nullopt;
    local.resize(length);
    return local;
}

std::size_t Digest(std::span<const uint8_t> bytes) {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

SelfQueryGuard::Outgoing::Outgoing(Outgoing&& other) noexcept
    : guard_(other.guard_), login_(other.login_), descriptor_(other.descriptor_) {
    other.guard_ = nullptr;
}

SelfQueryGuard::Outgoing& SelfQueryGuard::Outgoing::operator=(Outgoing&& other) noexcept {
    if (this != &other) {
        Release();
        guard_ = other.guard_;
        login_ = other.login_;
        descriptor_ = other.descriptor_;
        other.guard_ = nullptr;
    }
    return *this;
}

SelfQueryGuard::Outgoing::~Outgoing() { Release(); }

void SelfQueryGuard::Outgoing::Release() noexcept {
    if (!guard_) return;
    std::lock_guard lock(guard_->outgoingMutex_);
    auto [first, last] = guard_->outgoing_.equal_range(login_);
    for (auto it = first; it != last; ++it) {
        if (it->second == descriptor_) {
            guard_->outgoing_.erase(it);
            break;
        }
    }
    guard_ = nullptr;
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
    if (listenAddress_.is_unspecified()) return target.is_unspecified() || target.is_loopback() || IsHostAddress(target);
    return target == listenAddress_ || (target.is_unspecified() && listenAddress_ == ip::address_v4::loopback());
}

bool SelfQueryGuard::IsHostAddress(const ip::address& address) const {
    std::lock_guard lock(hostMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (hostAddresses_.empty() || now - hostAddressesRead_ > HostAddressesLifetime) {
        hostAddresses_ = ReadHostAddresses();
        hostAddressesRead_ = now;
    }
    return std::any_of(hostAddresses_.begin(), hostAddresses_.end(), [&](const ip::address& own) {
        return Plain(own) == address ||
               (own.is_v6() && address.is_v6() && own.to_v6().to_bytes() == address.to_v6().to_bytes());
    });
}

SelfQueryGuard::Outgoing SelfQueryGuard::TrackOutgoing(tcp::socket& connection, std::span<const uint8_t> loginBytes) {
    const std::size_t login = Digest(loginBytes);
    const int descriptor = connection.native_handle();
    std::lock_guard lock(outgoingMutex_);
    outgoing_.emplace(login, descriptor);
    return Outgoing(this, login, descriptor);
}

bool SelfQueryGuard::IsOwnOutgoing(const tcp::endpoint& remote, std::span<const uint8_t> loginBytes) const {
    const tcp::endpoint plain(Plain(remote.address()), remote.port());
    const std::size_t login = Digest(loginBytes);
    // Under the lock, no tracked descriptor can be closed and reused.
    std::lock_guard lock(outgoingMutex_);
    auto [first, last] = outgoing_.equal_range(login);
    return std::any_of(first, last, [&](const auto& entry) {
        const std::optional<tcp::endpoint> local = LocalEndpointOf(entry.second);
        return local && tcp::endpoint(Plain(local->address()), local->port()) == plain;
    });
}

}  // namespace quorvel
