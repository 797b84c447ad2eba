#include "gateway/ClientLoginListener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "core/Console.h"
#include "core/TcpListener.h"
#include "core/Text.h"
#include "gateway/GatewayIo.h"
#include "gateway/RelayAddressRule.h"
#include "gateway/UoLoginPackets.h"

namespace quorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr uint8_t LoginSeedId = 0xEF;
constexpr uint8_t AccountLoginId = 0x80;
constexpr uint8_t ServerListId = 0xA8;
constexpr uint8_t SelectServerId = 0xA0;
constexpr uint8_t ConnectToGameServerId = 0x8C;
constexpr uint8_t ClientVersionId = 0xBD;
constexpr std::size_t AccountLoginLength = 62;
constexpr std::size_t SelectServerLength = 3;
constexpr std::size_t ConnectToGameServerLength = 11;

std::string HexByte(uint8_t byte) { return Text::HexUpper(std::string_view(reinterpret_cast<const char*>(&byte), 1)); }

std::string EndpointText(const boost::asio::ip::address& address, int32_t port) {
    return address.to_string() + ":" + std::to_string(port);
}

std::chrono::milliseconds ShardQueryLimit(const ProxyConfig& config) {
    return std::chrono::milliseconds(std::max<int32_t>(0, config.ShardQueryTimeoutMs));
}

asio::awaitable<void> WriteAllAsync(tcp::socket& stream, asio::const_buffer bytes, asio::steady_timer& deadline,
                                    const char* step,
                                    std::source_location where = std::source_location::current()) {
    ThrowIfBoundedFailed(co_await Bounded(asio::async_write(stream, bytes, asio::deferred), deadline), step, where);
}

// Reads a packet's 16-bit length (the id already read) and discards its body.
asio::awaitable<void> SkipRestOfPacketAsync(tcp::socket& connection, asio::steady_timer& deadline) {
    std::array<uint8_t, 2> lengthBytes{};
    ThrowIfBoundedFailed(
        co_await Bounded(asio::async_read(connection, asio::buffer(lengthBytes), asio::deferred), deadline),
        "reading a packet length", std::source_location::current());
    const std::size_t length = (std::size_t{lengthBytes[0]} << 8) | lengthBytes[1];
    if (length <= 3) co_return;
    std::vector<uint8_t> discarded(length - 3);
    ThrowIfBoundedFailed(
        co_await Bounded(asio::async_read(connection, asio::buffer(discarded), asio::deferred), deadline),
        "reading a packet body", std::source_location::current());
}

// The peer ended the connection: an orderly close or a reset.
bool IsClosedByPeer(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::eof || e.code() == asio::error::connection_reset ||
               e.code() == asio::error::broken_pipe;
    } catch (...) {
        return false;
    }
}

}  // namespace

ClientLoginListener::ClientLoginListener(const ProxyConfig& config, ShardRegistry& registry,
                                         asio::any_io_executor io, asio::ip::address listenAddress)
    : config_(config), registry_(registry), io_(std::move(io)), listenAddress_(listenAddress) {}

asio::awaitable<void> ClientLoginListener::ReadExactAsync(tcp::socket& stream, asio::mutable_buffer region,
                                                          asio::steady_timer& deadline, std::source_location where) {
    // async_read keeps asking for what is still missing; a read of zero bytes is end of stream.
    ThrowIfBoundedFailed(co_await Bounded(asio::async_read(stream, region, asio::deferred), deadline),
                         "reading from the connection", where);
}

asio::awaitable<void> ClientLoginListener::StartAsync(const Shutdown& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = TcpListener::Listen(executor, listenAddress_, config_.ClientPort);
    boundPort_ = acceptor.local_endpoint().port();
    Console::WriteLine("[Gateway] Client Login Multiplexer listening on port " + std::to_string(config_.ClientPort));
    auto serve = [this, &shutdown](tcp::socket client) {
        auto strand = client.get_executor();
        asio::co_spawn(strand, HandleClientSessionAsync(std::move(client), shutdown), [](std::exception_ptr) {});
    };
    co_await TcpListener::AcceptLoopAsync(acceptor, io_, shutdown, "[Gateway] Accept error: ", serve);
}

asio::awaitable<void> ClientLoginListener::HandleClientSessionAsync(tcp::socket client, const Shutdown& shutdown) {
    std::vector<AcceptedShard> accepted;
    // Closes the client and every accepted shard on every way out, errors included.
    struct CloseAll {
        tcp::socket& Client;
        std::vector<AcceptedShard>& Accepted;
        ~CloseAll() {
            CloseQuietly(Client);
            for (auto& shard : Accepted) CloseQuietly(shard.Connection);
        }
    } closeAll{client, accepted};
    try {
        auto executor = co_await asio::this_coro::executor;
        ShutdownHook closeOnShutdown(shutdown, executor, [&client, &accepted] {
            CloseQuietly(client);
            for (auto& shard : accepted) CloseQuietly(shard.Connection);
        });
        asio::steady_timer clientDeadline(executor);
        auto readClient = [&](asio::mutable_buffer region) {
            clientDeadline.expires_after(ClientIoTimeout);
            return ReadExactAsync(client, region, clientDeadline);
        };
        auto writeClient = [&](asio::const_buffer bytes) {
            clientDeadline.expires_after(ClientIoTimeout);
            return WriteAllAsync(client, bytes, clientDeadline, "writing to the client");
        };

        client.set_option(tcp::no_delay(true));
        const tcp::endpoint remote = client.remote_endpoint();

        std::array<uint8_t, 21> seed{};
        co_await readClient(asio::buffer(seed.data(), 1));
        const std::size_t seedLength = seed[0] == LoginSeedId ? 21 : 4;
        co_await readClient(asio::buffer(seed.data() + 1, seedLength - 1));

        std::array<uint8_t, AccountLoginLength> login{};
        co_await readClient(asio::buffer(login));
        if (login[0] != AccountLoginId) {
            Console::WriteLine("[Gateway] Dropped invalid login packet 0x" + HexByte(login[0]) + " from " +
                               EndpointText(remote.address(), remote.port()));
            co_return;
        }

        std::vector<uint8_t> loginBytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(seedLength));
        loginBytes.insert(loginBytes.end(), login.begin(), login.end());

        const std::vector<RegisteredShardPtr> active = registry_.GetActiveShards();
        for (const auto& shard : active) {
            Console::WriteLine(shard->ShardName + " | " + shard->ShardId + " | " +
                               EndpointText(shard->PublicIp, shard->LoginPort));
        }
        if (active.empty()) {
            const auto denied = UoLoginPackets::BuildLoginDenied(5);
            co_await writeClient(asio::buffer(denied));
            co_return;
        }

        // Every query runs on this strand; each stores its result in its own slot
        // and the last one to end wakes the session.
        std::vector<std::optional<AcceptedShard>> results(active.size());
        std::size_t pending = active.size();
        asio::steady_timer allEnded(executor, asio::steady_timer::time_point::max());
        for (std::size_t i = 0; i < active.size(); ++i) {
            asio::co_spawn(executor, QueryShardAuthAsync(active[i], loginBytes, shutdown),
                           [&results, &pending, &allEnded, i](std::exception_ptr, std::optional<AcceptedShard> result) {
                               results[i] = std::move(result);
                               if (--pending == 0) allEnded.cancel();
                           });
        }
        while (pending > 0) co_await allEnded.async_wait(asio::as_tuple(asio::use_awaitable));

        for (const auto& result : results) {
            Console::WriteLine(result ? "SUCCESS -> " + result->Shard->ShardName : std::string("FAILED -> null"));
        }
        for (auto& result : results) {
            Console::WriteLine(std::string("Result HasValue=") + (result ? "True" : "False"));
            if (result) {
                Console::WriteLine("Adding shard " + result->Shard->ShardName);
                accepted.push_back(std::move(*result));
            }
        }
        if (shutdown.IsRequested()) co_return;
        if (accepted.empty()) {
            const auto denied = UoLoginPackets::BuildLoginDenied(3);
            co_await writeClient(asio::buffer(denied));
            co_return;
        }

        Console::WriteLine("");
        for (const auto& shard : accepted) {
            Console::WriteLine("LIST -> " + shard.Shard->ShardName + " " +
                               EndpointText(shard.Shard->PublicIp, shard.Shard->LoginPort));
        }
        Console::WriteLine("===========================");
        Console::WriteLine("");

        std::vector<RegisteredShardPtr> listed;
        listed.reserve(accepted.size());
        for (const auto& shard : accepted) listed.push_back(shard.Shard);
        const auto serverList = UoLoginPackets::BuildServerList(listed);
        co_await writeClient(asio::buffer(serverList));

        std::array<uint8_t, SelectServerLength> select{};
        co_await readClient(asio::buffer(select));
        if (select[0] != SelectServerId) co_return;
        const std::size_t index = (std::size_t{select[1]} << 8) | select[2];
        // Only the entries actually sent can be chosen.
        if (index >= accepted.size() || index >= UoLoginPackets::MaxServerListEntries) co_return;

        AcceptedShard& chosen = accepted[index];
        Console::WriteLine("[Gateway] Selected shard: " + chosen.Shard->ShardName + " " +
                           EndpointText(chosen.Shard->PublicIp, chosen.Shard->GamePort));

        // The shard's own first server is the one the player meant.
        select[1] = 0;
        select[2] = 0;
        asio::steady_timer shardDeadline(executor, ShardQueryLimit(config_));
        co_await WriteAllAsync(chosen.Connection, asio::buffer(select), shardDeadline, "forwarding the server choice");
        std::array<uint8_t, ConnectToGameServerLength> relay{};
        co_await ReadExactAsync(chosen.Connection, asio::buffer(relay), shardDeadline);
        if (relay[0] != ConnectToGameServerId) co_return;

        Console::WriteLine("RELAY ENDPOINT -> " + std::to_string(relay[1]) + "." + std::to_string(relay[2]) + "." +
                           std::to_string(relay[3]) + "." + std::to_string(relay[4]) + ":" +
                           std::to_string(relay[5] * 256 + relay[6]));
        const asio::ip::address_v4 relayed(asio::ip::address_v4::bytes_type{relay[1], relay[2], relay[3], relay[4]});
        if (auto better = RelayAddressRule::Rewrite(relayed, remote.address(), chosen.Shard->PublicIp)) {
            const auto bytes = better->to_bytes();
            std::copy(bytes.begin(), bytes.end(), relay.begin() + 1);
            Console::WriteLine("[Gateway] Relay address " + relayed.to_string() + " rewritten to " +
                               better->to_string() + " for " + EndpointText(remote.address(), remote.port()));
        }
        co_await writeClient(asio::buffer(relay));
    } catch (...) {
        // A client gone, a timeout, the shutdown: the session just ends.
    }
}

asio::awaitable<std::optional<AcceptedShard>> ClientLoginListener::QueryShardAuthAsync(
    RegisteredShardPtr shard, std::span<const uint8_t> loginBytes, const Shutdown& shutdown) {
    Console::WriteLine("DEBUG: Entered QueryShardAuthAsync");
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, ShardQueryLimit(config_));
    tcp::socket connection(executor);
    ShutdownHook closeOnShutdown(shutdown, executor, [&connection] { CloseQuietly(connection); });
    std::exception_ptr failure;
    bool connected = false;
    bool answered = false;
    try {
        if (shard->LoginPort < 0 || shard->LoginPort > 65535) {
            throw SocketStepError(asio::error::invalid_argument, "checking the login port",
                                  std::source_location::current());
        }
        const tcp::endpoint endpoint(shard->PublicIp, static_cast<uint16_t>(shard->LoginPort));
        connection.open(endpoint.protocol());
        connection.set_option(tcp::no_delay(true));

        Console::WriteLine("[Gateway] Querying " + shard->ShardName + " " +
                           EndpointText(shard->PublicIp, shard->LoginPort));
        ThrowIfBoundedFailed(co_await Bounded(connection.async_connect(endpoint, asio::deferred), deadline),
                             "connecting to the shard's login server", std::source_location::current());
        connected = true;
        Console::WriteLine("Connected!");
        co_await WriteAllAsync(connection, asio::buffer(loginBytes.data(), loginBytes.size()), deadline,
                               "sending the login bytes");
        Console::WriteLine("Handshake sent!");

        uint8_t id = 0;
        ThrowIfBoundedFailed(
            co_await Bounded(asio::async_read(connection, asio::buffer(&id, 1), asio::deferred), deadline),
            "reading the answer's packet id", std::source_location::current());
        answered = true;
        Console::WriteLine("Received byte 0x" + HexByte(id));
        // Some shards ask for the client version first and send their list
        // straight after it, without waiting for an answer.
        while (id == ClientVersionId) {
            co_await SkipRestOfPacketAsync(connection, deadline);
            ThrowIfBoundedFailed(
                co_await Bounded(asio::async_read(connection, asio::buffer(&id, 1), asio::deferred), deadline),
                "reading the answer's packet id", std::source_location::current());
            Console::WriteLine("Received byte 0x" + HexByte(id));
        }
        if (id != ServerListId) {
            Console::WriteLine("Expected 0xA8 but got 0x" + HexByte(id));
            CloseQuietly(connection);
            co_return std::nullopt;
        }
        std::array<uint8_t, 2> lengthBytes{};
        ThrowIfBoundedFailed(
            co_await Bounded(asio::async_read(connection, asio::buffer(lengthBytes), asio::deferred), deadline),
            "reading the server list length", std::source_location::current());
        const std::size_t length = (std::size_t{lengthBytes[0]} << 8) | lengthBytes[1];
        Console::WriteLine("Packet Length: " + std::to_string(length));
        if (length > 3) {
            const std::size_t rest = length - 3;
            Console::WriteLine("About to read " + std::to_string(rest) + " bytes");
            std::vector<uint8_t> discarded(rest);
            ThrowIfBoundedFailed(
                co_await Bounded(asio::async_read(connection, asio::buffer(discarded), asio::deferred), deadline),
                "reading the rest of the server list", std::source_location::current());
            Console::WriteLine("Finished reading " + std::to_string(rest) + " bytes");
        }
        Console::WriteLine("RETURNING SUCCESS FOR " + shard->ShardName);
        co_return AcceptedShard{shard, std::move(connection)};
    } catch (...) {
        failure = std::current_exception();
    }
    Console::WriteLine("[Gateway] Query FAILED " + shard->ShardName);
    for (const auto& line : DescribeFailure(failure)) Console::WriteLine(line);
    if (connected && !answered && IsClosedByPeer(failure)) {
        Console::WriteLine("[Gateway] " + shard->ShardName +
                           " closed the connection at once; is the appliance's address limited or banned there?");
    }
    CloseQuietly(connection);
    co_return std::nullopt;
}

}  // namespace quorvel
