#pragma once

#include <boost/asio/ip/address.hpp>
#include <vector>

namespace quorvel {

// The addresses of this machine's network interfaces.
namespace HostAddresses {

// Read afresh; empty when the interfaces cannot be listed.
std::vector<boost::asio::ip::address> Read();

// Whether `address` (IPv4-mapped or not) is one of them. Interfaces rarely
// change: each thread reads them again only every few seconds, so the check
// is cheap and never waits for another thread.
bool IsOwn(const boost::asio::ip::address& address);

}  // namespace HostAddresses

}  // namespace quorvel
