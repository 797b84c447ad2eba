#include "gateway/GatewaySettings.h"

#include "core/OpenFileLimit.h"

namespace quorvel {

std::size_t GatewaySettings::DefaultMaxClientSessions() { return OpenFileLimit::Share(4); }

std::size_t GatewaySettings::DefaultMaxShardConnections() { return OpenFileLimit::Share(2); }

}  // namespace quorvel
