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
    return std::chrono::milliseconds(std::max<int32_t>(0, config.ShardQueryTimeoutMs));
}

asio::awaitable<void> NothingAsync() { co_return; }

}  // namespace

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
      budgets_(settings.Budgets),
      query_(ShardQueryLimit(config), shardConnectionBudget_, self_),
      sessionContext_{activeShards_, query_, self_, budgets_, settings.ClientIoTimeout, settings.Counters} {}

asio::awaitable<void> ClientLoginListener::StartAsync(const Shutdown& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = TcpListener::Listen(executor, listenAddress_, config_.ClientPort, TcpListener::V6Only::SystemDefault,
                                                 {settings_.Sockets, ActivatedSockets::ClientName});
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
    try {
        placed.emplace(placement_.Place(std::move(client)));
    } catch (const std::exception& e) {
        Console::WriteLine(std::string("[Gateway] Accept error: ") + e.what());
        return;
    }
    auto executor = placed->Connection.get_executor();
    // Counted before the session starts, so that shutdown waits for it. An
    // error that ends a session is silent unless it is a fault of ours.
    sessions_.Spawn(executor, HandleClientSessionAsync(std::move(placed->Connection), shutdown, std::move(placed->Held)),
                    "client session");
}

asio::awaitable<void> ClientLoginListener::HandleClientSessionAsync(tcp::socket client, const Shutdown& shutdown,
                                                                   ConnectionPlacement::Seat seat) {
    boost::system::error_code error;
    const tcp::endpoint remote = client.remote_endpoint(error);
    // Before the global cap, so that one address's connections over its own limit never take a session from others.
    std::optional<AddressAdmission::Ticket> admitted =
        error ? std::optional<AddressAdmission::Ticket>(std::in_place) : perAddress_.TryAdmit(remote.address());
    if (!admitted) {
        Refuse(client, remote.address(), LoginCounters::SessionsPerAddressRefusal,
               "[Gateway] Client session limit of " + std::to_string(perAddress_.Limit()) + " per address reached (" +
                   std::string(SettingName::ClientSessionsPerAddress) + ") by " +
                   ClientKey::Of(remote.address()).ToString() + "; its new connections are closed until others end");
        return NothingAsync();
    }
    std::optional<ConnectionBudget::Slot> held = sessionBudget_.TryAcquire();
    if (!held) {
        if (settings_.Counters) settings_.Counters->CountRefused(LoginCounters::SessionLimitRefusal);
        Console::WriteLine("[Gateway] Client session limit of " + std::to_string(sessionBudget_.Limit()) +
                           " reached (" + std::string(SettingName::MaxClientSessions) + "); closed the connection from " +
                           (error ? std::string("a client") : remote.address().to_string() + ":" +
                                                                   std::to_string(remote.port())));
        CloseQuietly(client);
        return NothingAsync();
    }
    // The session's own coroutine, without a frame of ours around it: a waiting session costs less.
    return ClientLoginSession::ServeAsync(sessionContext_, std::move(client), std::move(*held), std::move(*admitted),
                                          std::move(seat), shutdown);
}

void ClientLoginListener::Refuse(tcp::socket& client, const asio::ip::address& address, LoginCounters::Refusal why,
                                 const std::string& line) {
    if (settings_.Counters) settings_.Counters->CountRefused(why);
    if (acceptNotices_.ShouldWrite(ClientKey::Of(address), static_cast<uint8_t>(why), std::chrono::steady_clock::now())) {
        Console::WriteLine(line);
    }
    CloseQuietly(client);
}

}  // namespace quorvel
