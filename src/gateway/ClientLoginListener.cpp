/*
 * Accepts client login connections, applies the connection limits and hands each connection that
 * passes to a login session. StartAsync listens and runs the accept loop; Serve places each socket
 * on a context and spawns HandleClientSessionAsync, which finds the client's origin, takes a
 * per-address ticket and then a global slot, and spawns ClientLoginSession. Seat, ticket and slot
 * are moved along into that session. The spawned tasks use the listener's members and the shutdown
 * object by reference, so both must outlive them.
 */
#include "gateway/ClientLoginListener.h"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <string>

#include "core/Console.h"
#include "core/DeploymentSettings.h"
#include "gateway/GatewayIo.h"

namespace quorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::chrono::milliseconds ShardQueryLimit(const ProxyConfig& config) {
    // A negative setting becomes a limit of zero: -5 gives 0 ms, 1500 stays 1500 ms.
    return std::chrono::milliseconds(std::max<int32_t>(0, config.ShardQueryTimeoutMs));
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. query_
// and sessionContext_ are built from activeShards_, self_, budgets_ and the shard connection
// budget, so those belong ahead of them in the class.
ClientLoginListener::ClientLoginListener(const ProxyConfig& config, ActiveShardSource activeShards,
                                         std::vector<asio::any_io_executor> connectionContexts, TaskGroup& sessions,
                                         GatewaySettings settings, asio::ip::address listenAddress)
    : config_(config),
      activeShards_(std::move(activeShards)),
      placement_(std::move(connectionContexts), settings.ConnectionStrand),
      sessions_(sessions),
      settings_(settings),
      listenAddress_(listenAddress),
      sessionBudget_(settings.MaxClientSessions),
      shardConnectionBudget_(settings.MaxShardConnections),
      perAddress_(settings.SessionsPerAddress),
      budgets_(settings.Budgets, &std::chrono::steady_clock::now, settings.SharedFailures),
      query_(ShardQueryLimit(config), shardConnectionBudget_, self_),
      sessionContext_{activeShards_, query_, self_, budgets_, settings.ClientIoTimeout, settings.Counters},
      origins_(settings.ProxyProtocolFrom, settings.ClientIoTimeout, "[Gateway]") {}

asio::awaitable<void> ClientLoginListener::StartAsync(const Shutdown& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = TcpListener::Listen(executor, listenAddress_, config_.ClientPort, TcpListener::V6Only::SystemDefault,
                                                 {settings_.Sockets, ActivatedSockets::ClientName});
    // Read back from the socket because a configured port of 0 lets the system choose one. self_
    // learns the result before the accept loop starts, so the first session already finds it set.
    boundPort_ = acceptor.local_endpoint().port();
    self_.SetListening(listenAddress_, boundPort_);
    Console::WriteLine("[Gateway] Client Login Multiplexer listening on port " + std::to_string(boundPort_.load()));
    // Accepted onto the acceptor's own context, which serves the connection unless another is less busy.
    co_await TcpListener::AcceptLoopAsync(acceptor, [own = placement_.AcceptOn(executor)] { return own; }, shutdown,
                                          "[Gateway] Accept error: ",
                                          [this, &shutdown](tcp::socket client) { Serve(std::move(client), shutdown); },
                                          settings_.ConnectionStrand);
}

void ClientLoginListener::Serve(tcp::socket client, const Shutdown& shutdown) {
    std::optional<ConnectionPlacement::Placed> placed;
    // Caught here so that a failed placement costs this one connection and does not reach the
    // accept loop.
    try {
        placed.emplace(placement_.Place(std::move(client)));
    } catch (const std::exception& e) {
        Console::WriteLine(std::string("[Gateway] Accept error: ") + e.what());
        return;
    }
    // Taken before the call below, which moves the connection away; the order in which arguments
    // are evaluated is not fixed.
    auto executor = placed->Connection.get_executor();
    // Counted before the session starts, so that shutdown waits for it. An
    // error that ends a session is silent unless it is a fault of ours.
    sessions_.Spawn(executor, HandleClientSessionAsync(std::move(placed->Connection), shutdown, std::move(placed->Held)),
                    "client session");
}

asio::awaitable<void> ClientLoginListener::HandleClientSessionAsync(tcp::socket client, const Shutdown& shutdown,
                                                                   ConnectionPlacement::Seat seat) {
    // The limits below go by the client address found here, which need not be the socket's own
    // peer, so it must be known first. Without an origin the connection ends and no refusal is
    // counted here.
    const std::optional<PeerOrigin> origin = co_await origins_.OriginAsync(client, shutdown);
    if (!origin) co_return;
    const asio::ip::address address = origin->Client.address();
    // Before the global cap, so that one address's connections over its own limit never take a session from others.
    std::optional<AddressAdmission::Ticket> admitted = perAddress_.TryAdmit(address);
    if (!admitted) {
        Refuse(client, address, LoginCounters::SessionsPerAddressRefusal,
               "[Gateway] Client session limit of " + std::to_string(perAddress_.Limit()) + " per address reached (" +
                   std::string(SettingName::ClientSessionsPerAddress) + ") by " + ClientKey::Of(address).ToString() +
                   "; its new connections are closed until others end");
        co_return;
    }
    // A connection over the limit is closed at once rather than made to wait for a slot.
    std::optional<ConnectionBudget::Slot> held = sessionBudget_.TryAcquire();
    if (!held) {
        if (settings_.Counters) settings_.Counters->CountRefused(LoginCounters::SessionLimitRefusal);
        Console::WriteLine("[Gateway] Client session limit of " + std::to_string(sessionBudget_.Limit()) +
                           " reached (" + std::string(SettingName::MaxClientSessions) + "); closed the connection from " +
                           origin->Text());
        CloseQuietly(client);
        co_return;
    }
    // The session's own coroutine, spawned rather than awaited: no frame of ours waits with it.
    auto executor = client.get_executor();
    // Spawned while this coroutine still counts in sessions_, so shutdown sees no gap between the
    // two. The executor was copied first because the socket is moved here.
    sessions_.Spawn(executor,
                    ClientLoginSession::ServeAsync(sessionContext_, std::move(client), *origin, std::move(*held),
                                                   std::move(*admitted), std::move(seat), shutdown),
                    "client session");
}

// Every refusal is counted when there are counters, but the line is written only when
// acceptNotices_ allows it for this client key and reason. One busy address therefore cannot flood
// the log, while the counts stay complete.
void ClientLoginListener::Refuse(tcp::socket& client, const asio::ip::address& address, LoginCounters::Refusal why,
                                 const std::string& line) {
    if (settings_.Counters) settings_.Counters->CountRefused(why);
    if (acceptNotices_.ShouldWrite(ClientKey::Of(address), static_cast<uint8_t>(why), std::chrono::steady_clock::now())) {
        Console::WriteLine(line);
    }
    CloseQuietly(client);
}

}  // namespace quorvel
