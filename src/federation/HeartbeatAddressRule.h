#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "federation/FederationKeysDocument.h"

namespace quorvel {

// Which address a heartbeat may name. The appliance connects there with
// every player's login, so a shard must not be able to aim it at a service
// of the appliance's own network.
namespace HeartbeatAddressRule {

// Not loopback, link-local, private, shared (100.64.0.0/10), unspecified,
// multicast or reserved, nor one of this machine's own addresses; an IPv6
// address that carries an IPv4 one (mapped, 6to4, NAT64) is judged by it.
bool IsPublic(const boost::asio::ip::address& address);

// The refusal of a frame's address, or none. A shard whose heartbeat address
// the operator pinned may name only that one, public or not; any other is
// held to public addresses when `publicOnly`.
std::optional<std::string> Check(std::string_view shardId, const boost::asio::ip::address& address,
                                 const ShardCredential* credential, bool publicOnly);

// The operator's message for a heartbeat address to pin that is neither
// empty (no pin) nor an IP address; none when it can be pinned.
std::optional<std::string> CheckPinned(std::string_view text);

// The pinned address in its standard form, empty for none; `text` must have passed CheckPinned.
std::string Normalized(std::string_view text);

// How the console and the audit log say what a pin (or none) allows.
std::string PinDescription(std::string_view pinned);

}  // namespace HeartbeatAddressRule

}  // namespace quorvel
