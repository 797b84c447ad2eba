#include "core/HostAddresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/IpNetwork.h"

namespace quorvel {

namespace ip = boost::asio::ip;

namespace {

constexpr auto Lifetime = std::chrono::seconds(5);

struct ReadAddresses {
    std::vector<ip::address> Addresses;
    std::chrono::steady_clock::time_point Time{};
};

const std::vector<ip::address>& Current() {
    thread_local ReadAddresses host;
    const auto now = std::chrono::steady_clock::now();
    if (host.Addresses.empty() || now - host.Time > Lifetime) {
        host.Addresses = HostAddresses::Read();
        host.Time = now;
    }
    return host.Addresses;
}

}  // namespace

std::vector<ip::address> HostAddresses::Read() {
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

bool HostAddresses::IsOwn(const ip::address& address) {
    const ip::address target = IpNetwork::Unmapped(address);
    const std::vector<ip::address>& own = Current();
    // A link-local address's scope is no part of what it names.
    return std::any_of(own.begin(), own.end(), [&](const ip::address& mine) {
        return mine == target ||
               (mine.is_v6() && target.is_v6() && mine.to_v6().to_bytes() == target.to_v6().to_bytes());
    });
}

}  // namespace quorvel
