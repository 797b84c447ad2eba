#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/Deadline.h"
#include "core/PeerOrigin.h"
#include "core/Shutdown.h"
#include "federation/RegisteredShard.h"
#include "core/AddressAdmission.h"
#include "core/ConnectionBudget.h"
#include "core/ConnectionPlacement.h"
#include "gateway/LoginBudgets.h"
#include "gateway/HandedClient.h"
#include "gateway/OpenConnections.h"
#include "gateway/SelfQueryGuard.h"
#include "gateway/ShardLoginQuery.h"
#include "gateway/UoPacketLayout.h"

namespace quorvel {

struct LoginCounters;

// Where a login gets the shards to ask: the live ones, sorted by name.
using ActiveShardSource = std::function<std::vector<RegisteredShardPtr>()>;

// One game client's login, from its seed to the hand-over to the shard it
// picks. Lives on the client connection's executor, with all its queries.
class ClientLoginSession {
public:
    // What every session of one listener shares.
    struct Context {
        const ActiveShardSource& ActiveShards;
        const ShardLoginQuery& Query;
        SelfQueryGuard& Self;
        LoginBudgets& Budgets;
        std::chrono::milliseconds ClientIoTimeout;
        LoginCounters* Counters = nullptr;
    };

    // Serves the connection from `origin` to its end, with the session in
    // this one coroutine's frame. Errors of the peers end it by escaping; the
    // caller decides which are worth a line.
    static boost::asio::awaitable<void> ServeAsync(const Context& context, boost::asio::ip::tcp::socket client,
                                                   PeerOrigin origin, ConnectionBudget::Slot held,
                                                   AddressAdmission::Ticket admitted,
                                                   ConnectionPlacement::Seat seat, const Shutdown& shutdown);

    ClientLoginSession(const ClientLoginSession&) = delete;
    ClientLoginSession& operator=(const ClientLoginSession&) = delete;
    // Closes the client, every query still running and every accepted shard.
    ~ClientLoginSession();

private:
    ClientLoginSession(const Context& context, boost::asio::ip::tcp::socket client, PeerOrigin origin,
                       ConnectionBudget::Slot held, AddressAdmission::Ticket admitted, ConnectionPlacement::Seat seat,
                       const Shutdown& shutdown);

    // Seed and login request; false when the login is refused.
    boost::asio::awaitable<bool> ReadLoginAsync();
    // The budgets' claim for this login, or their refusal answered with its line.
    boost::asio::awaitable<std::optional<LoginBudgets::Attempt>> ClaimBudgetsAsync();
    // The shards within their login budget at once, while the client is
    // kept; then the client is the one that took the login over, if its own
    // had hung up.
    boost::asio::awaitable<void> AskShardsAsync(const std::vector<RegisteredShardPtr>& active,
                                                const std::vector<bool>& paced,
                                                SelfQueryGuard::QueriedShards& queried,
                                                SelfQueryGuard::Forwarding& forwarding);
    // Every shard of `active` not `paced` at once; the accepting ones in order.
    boost::asio::awaitable<void> FanOutAsync(const std::vector<RegisteredShardPtr>& active,
                                             const std::vector<bool>& paced,
                                             SelfQueryGuard::QueriedShards& queried);
    // Until cancelled: a client that hangs up leaves the login to a retry of
    // it, which becomes the client, kept the same way.
    boost::asio::awaitable<void> KeepClientAsync(SelfQueryGuard::Forwarding& forwarding);
    // Resumes once the client has hung up; never while it is there.
    boost::asio::awaitable<void> HangUpAsync();
    void TakeOver(HandedClient retry);
    // Sends the merged server list of the accepting shards.
    boost::asio::awaitable<void> OfferListAsync();
    // The entry the player picked, when the packet is a valid choice.
    std::optional<std::size_t> ChosenEntry(const std::array<uint8_t, UoPacketLayout::SelectServerLength>& select) const;
    boost::asio::awaitable<void> SendDeniedAsync(uint8_t reason);
    // Forwards the choice and hands the shard's answer to the client; false
    // when the shard's answer was no hand-over.
    boost::asio::awaitable<bool> RelayChoiceAsync(AcceptedShard& chosen);

    // Each client step has its own time limit.
    boost::asio::awaitable<std::size_t> ReadClientAsync(boost::asio::mutable_buffer region);
    boost::asio::awaitable<std::size_t> WriteClientAsync(boost::asio::const_buffer bytes);
    // Absent when the login is one of ours come back (with its line), or when
    // it took over the same login in flight and handed its client to it.
    std::optional<SelfQueryGuard::Forwarding> BeginForwarding(const SelfQueryGuard::QueriedShards& queried);
    std::span<const uint8_t> LoginBytes() const { return {loginBytes_.data(), loginLength_}; }
    std::string_view AccountName() const;
    void CloseAll() noexcept;

    const Context& context_;
    // Both change when a retry takes the login over.
    boost::asio::ip::tcp::socket client_;
    PeerOrigin origin_;
    ConnectionBudget::Slot held_;
    AddressAdmission::Ticket admitted_;
    ConnectionPlacement::Seat seat_;
    const Shutdown& shutdown_;
    SharedDeadline clientDeadline_;
    std::array<uint8_t, UoPacketLayout::MaxSeedLength + UoPacketLayout::AccountLoginLength> loginBytes_{};
    std::size_t loginLength_ = 0;
    std::vector<AcceptedShard> accepted_;
    // The queries' connections, closed by the session's one shutdown hook.
    OpenConnections queries_;
};

}  // namespace quorvel
