#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "cluster/EtcdClient.h"

namespace quorvel {

// One appliance of a cluster at a time holds a turn (the directory
// publisher's): whoever creates "<prefix><name>" first, with a lease it keeps
// alive, holds it until the lease runs out, which it does a lease's length
// after the holder stopped or lost etcd. The holder lets go when it cannot
// renew within that time, so two never believe they hold it for long.
class EtcdElection {
public:
    EtcdElection(EtcdClient& client, const std::string& key, std::chrono::seconds lease);
    // Revokes the lease when holding, so that another appliance takes over at once.
    ~EtcdElection();
    EtcdElection(const EtcdElection&) = delete;
    EtcdElection& operator=(const EtcdElection&) = delete;

    bool Holds() const { return holds_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    std::atomic<bool>& holds_;
};

}  // namespace quorvel
