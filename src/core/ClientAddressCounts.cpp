/*
 * Counts open connections per client in one mutex-guarded map; TryAdd and Remove both reduce the
 * address through ClientOf, so the raw address given to one finds the same entry in the other.
 */
#include "core/ClientAddressCounts.h"

#include <algorithm>
#include <utility>

namespace quorvel {

namespace asio = boost::asio;

asio::ip::address ClientAddressCounts::ClientOf(const asio::ip::address& address) {
    if (!address.is_v6()) return address;
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

ClientAddressCounts::Outcome ClientAddressCounts::TryAdd(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    const auto key = ClientOf(address);
    auto& client = clients_[key];
    if (client.Connections < limit_) {
        ++client.Connections;
        return Outcome::Added;
    }
    // The count is zero here only when the limit is 0. The entry that operator[] has just made
    // goes again, so refused addresses do not pile up in the map.
    if (client.Connections == 0) {
        clients_.erase(key);
        return Outcome::Refused;
    }
    return std::exchange(client.Refused, true) ? Outcome::Refused : Outcome::FirstRefused;
}

void ClientAddressCounts::Remove(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(ClientOf(address));
    if (it == clients_.end()) return;
    it->second.Refused = false;
    if (--it->second.Connections == 0) clients_.erase(it);
}

}  // namespace quorvel
