#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/SharedFailureCounts.h"

namespace quorvel {

class EtcdClient;

// The failure budgets' counts in etcd, one key each under
// "<prefix>budgets/<kind>/<keyed hash>", valued "<failures> <window end, Unix
// seconds>" and leased to end with the window (within one lease turn after
// it). Failures increment their key in a transaction that holds only while
// the key is as it was read, and read again when it is not; one writer per
// key writes all of this appliance's failures that wait for it. Reads wait
// at most `readLimit`; writes go on the client's thread after the outcome,
// for at most MostWriting keys at once, and each problem is one console line
// a minute.
class EtcdFailureCounts final : public SharedFailureCounts {
public:
    static constexpr std::size_t MostWriting = 1024;

    // `hashKey`: the secret every appliance of the cluster hashes identities with.
    EtcdFailureCounts(EtcdClient& client, const std::string& prefix, std::string hashKey,
                      std::chrono::milliseconds readLimit);
    ~EtcdFailureCounts() override;

    // Where the cluster keeps the hash key under `prefix`.
    static std::string HashKeyKey(const std::string& prefix) { return prefix + "budgets/key"; }

    boost::asio::awaitable<std::optional<Counts>> ReadAsync(std::array<std::string, 2> keys) override;
    void Add(const std::string& key, std::chrono::seconds window) override;
    void Clear(const std::string& key) override;
    std::string KeyOf(std::string_view kind, std::string_view identity) const override;

    // Keys with failures not yet written; for the tests.
    std::size_t Writing() const;

    struct State;

private:
    const std::string prefix_;
    const std::string hashKey_;
    const std::chrono::milliseconds readLimit_;
    // Shared with the writes still on the client's thread.
    std::shared_ptr<State> state_;
};

}  // namespace quorvel
