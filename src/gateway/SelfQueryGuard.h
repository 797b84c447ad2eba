#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/RegisteredShard.h"
#include "gateway/HandedClient.h"

namespace quorvel {

// Keeps a login from querying the appliance itself. A shard registered at our
// own client listener is never queried. A loop through another host (a
// forwarder, a NAT hairpin, another appliance registered at ours) changes
// the addresses on the way but never the login bytes: a login that arrives
// while the same bytes are being fanned out from here is that login come
// back, and is refused, which ends a loop of any length after one turn.
// That check covers a connection from one of our own queries too, so no
// query's own address is ever looked up. A loop comes back while the first
// client still waits; once that client has hung up, the same bytes are its
// player trying again, and that retry takes the login over instead.
//
// Nothing here is one lock for every login: logins meet only when their
// bytes fall in the same stripe of the forwarding map (identical ones always
// do, which is the point), and each thread keeps its own copy of the host's
// addresses.
class SelfQueryGuard {
public:
    // The shards one login is asking, and which of them have answered.
    class QueriedShards {
    public:
        explicit QueriedShards(const std::vector<RegisteredShardPtr>& shards);
        // The query of `shards`[index] has ended; safe from any thread.
        void MarkEnded(std::size_t index) noexcept;
        // The shards still waiting for an answer, by name: a loop keeps its
        // query waiting. All of them when none waits.
        std::string Waiting() const;

    private:
        const std::vector<RegisteredShardPtr>& shards_;
        std::unique_ptr<std::atomic<bool>[]> ended_;
    };

    // While alive, its login bytes are being fanned out from here. The bytes
    // and the queried shards must outlive it. Used on its session's executor.
    class Forwarding {
    public:
        Forwarding(Forwarding&& other) noexcept;
        Forwarding& operator=(Forwarding&& other) noexcept;
        Forwarding(const Forwarding&) = delete;
        Forwarding& operator=(const Forwarding&) = delete;
        ~Forwarding();

        // The client waiting for this login has hung up: the next login of
        // the same bytes takes its place rather than being refused.
        void ClientGone();
        // The retry that took the login over after ClientGone; resumes at
        // once when one did already. Ends by cancellation only.
        boost::asio::awaitable<HandedClient> RetryAsync();
        // Ends the forwarding, with the retry that took the login over and
        // was not yet collected by RetryAsync.
        std::optional<HandedClient> End();

    private:
        friend class SelfQueryGuard;
        struct Stripe;
        struct Flight;
        Forwarding(Stripe* stripe, std::string_view login, std::unique_ptr<Flight> flight);
        void Release() noexcept;
        Stripe* stripe_ = nullptr;
        std::string_view login_;
        std::unique_ptr<Flight> flight_;
    };

    SelfQueryGuard();
    ~SelfQueryGuard();
    SelfQueryGuard(const SelfQueryGuard&) = delete;
    SelfQueryGuard& operator=(const SelfQueryGuard&) = delete;

    struct ForwardAttempt {
        // Absent when the same login bytes are being forwarded already.
        std::optional<Forwarding> Started;
        // Then: the shards through which that login probably came back,
        std::string SuspectedLoop;
        // unless its client had hung up and this one took it over.
        bool TookOver = false;
    };

    // Gives up the client of a login that takes over the one in flight.
    using HandOver = std::function<HandedClient()>;

    // The client listener's own address and bound port, once it listens.
    void SetListening(const boost::asio::ip::address& address, uint16_t port);

    // Whether a connection to `address`:`port` would reach our own client
    // listener. Only a shard on our own port number costs more than a
    // comparison: the host's addresses, read by each thread every few seconds.
    bool IsOwnListener(const boost::asio::ip::address& address, int32_t port) const;

    // One hash lookup: starts forwarding `loginBytes` to `queried`, unless
    // they are being forwarded already. Then, when that login's client has
    // hung up and `handOver` is given, its client takes that login over.
    ForwardAttempt BeginForwarding(std::span<const uint8_t> loginBytes, const QueriedShards& queried,
                                   const HandOver& handOver = {});

private:
    static constexpr std::size_t StripeCount = 64;

    std::atomic<uint16_t> port_{0};
    boost::asio::ip::address listenAddress_;

    // The logins being forwarded, by their bytes (which their sessions hold),
    // each in the stripe its hash picks.
    std::unique_ptr<Forwarding::Stripe[]> stripes_;
};

}  // namespace quorvel
