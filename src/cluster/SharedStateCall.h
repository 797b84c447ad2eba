#pragma once

#include <system_error>
#include <utility>

#include "cluster/EtcdClient.h"
#include "core/SharedStateError.h"

namespace quorvel {

// Runs `work` against etcd. A call that could not reach etcd changed nothing:
// it comes out as SharedStateUnavailable, which the web host answers with 503.
template <typename Work>
auto CallShared(Work&& work) -> decltype(std::forward<Work>(work)()) {
    try {
        return std::forward<Work>(work)();
    } catch (const EtcdUnavailableError& e) {
        throw std::system_error(SharedStateUnavailable(), e.what());
    }
}

}  // namespace quorvel
