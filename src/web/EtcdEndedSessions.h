#pragma once

#include <string>

#include "web/EndedSessionStore.h"
#include "web/EndedSessions.h"

namespace quorvel {

class EtcdClient;

// The ended sessions of every appliance of a cluster: each id is a key
// under `prefix`sessions/ended/ with a lease that runs out when the last
// ticket of its session expires, so etcd forgets it by itself. A session
// ended at one appliance is refused at the next request at any other. Ids
// this process has seen ended are remembered here too and cost no round trip;
// while etcd cannot be reached, only those count.
class EtcdEndedSessions final : public EndedSessionStore {
public:
    EtcdEndedSessions(EtcdClient& etcd, std::string prefix,
                      std::size_t rememberedCapacity = EndedSessions::DefaultCapacity);

    boost::asio::awaitable<bool> TryEndAsync(const std::string& sessionId, UtcTime keepUntil, UtcTime now) override;
    boost::asio::awaitable<bool> IsEndedAsync(const std::string& sessionId) const override;

    std::string Prefix() const { return prefix_ + "sessions/ended/"; }

private:
    EtcdClient& etcd_;
    std::string prefix_;
    mutable EndedSessions remembered_;
};

}  // namespace quorvel
