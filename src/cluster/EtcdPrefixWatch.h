#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cluster/EtcdClient.h"

namespace quorvel {

// A watch of one prefix that outlives broken streams: it resumes from the
// revision after the last one it delivered, or, when etcd has compacted that
// revision away, tells its owner to read everything afresh and goes on from
// there. Handlers run on the client's thread, one at a time; none runs once
// the destructor has returned. It must go before its client.
class EtcdPrefixWatch {
public:
    struct Handlers {
        std::function<void(const EtcdWatchBatch&)> Changed;
        // Changes were missed: read the prefix again. The watch goes on from
        // `revision`, the oldest one etcd still has.
        std::function<void(int64_t revision)> Missed;
        // Whether the stream runs; false while it is being resumed.
        std::function<void(bool)> Running;
    };

    // Delivers the changes from `startRevision` on.
    EtcdPrefixWatch(EtcdClient& client, std::string prefix, int64_t startRevision, Handlers handlers);
    ~EtcdPrefixWatch();
    EtcdPrefixWatch(const EtcdPrefixWatch&) = delete;
    EtcdPrefixWatch& operator=(const EtcdPrefixWatch&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel
