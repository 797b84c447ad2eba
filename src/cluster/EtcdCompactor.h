#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "cluster/EtcdClient.h"
#include "core/Shutdown.h"

namespace quorvel {

// Keeps etcd's history a few minutes long, which etcd 3.4 does not do by
// itself: every round, the appliance whose turn it is compacts to the
// revision it saw one round earlier, so a watch that broke within a round
// still resumes where it stopped. A transaction on `key` opens each round:
// it holds only when nobody else opened one since this appliance last looked,
// so two appliances that both believe the turn theirs never compact in the
// same round; the one that lost only learns where the key is now.
class EtcdCompactor {
public:
    EtcdCompactor(EtcdClient& etcd, std::string key, std::chrono::milliseconds interval,
                  std::function<bool()> holdsTurn);

    // A round every interval until the shutdown; a failed round is told on the
    // console, once until one succeeds again.
    boost::asio::awaitable<void> StartAsync(const Shutdown& shutdown);
    // One round: the revision compacted to, or 0 when this round compacted nothing.
    boost::asio::awaitable<int64_t> RoundAsync();

private:
    boost::asio::awaitable<bool> OpenRoundAsync();

    EtcdClient& etcd_;
    const std::string key_;
    const std::chrono::milliseconds interval_;
    const std::function<bool()> holdsTurn_;
    // The key's mod revision when this appliance last saw it (0: absent).
    int64_t keySeen_ = 0;
    // The store's revision at this appliance's last round (0: none yet).
    int64_t lastRound_ = 0;
    bool failing_ = false;
};

}  // namespace quorvel
