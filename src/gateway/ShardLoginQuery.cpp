#include "gateway/ShardLoginQuery.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <string>
#include <vector>

#include "core/Console.h"
#include "core/DeploymentSettings.h"
#include "core/ProtocolError.h"
#include "core/Text.h"
#include "gateway/GatewayIo.h"
#include "gateway/GatewaySettings.h"
#include "gateway/UoPacketLayout.h"

namespace quorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Layout = UoPacketLayout;

namespace {

std::string HexByte(uint8_t byte) { return Text::HexUpper(std::string_view(reinterpret_cast<const char*>(&byte), 1)); }

using Header = std::array<uint8_t, Layout::VariableHeaderLength>;

std::size_t LengthOf(const Header& header) { return (std::size_t{header[1]} << 8) | header[2]; }

// At least one byte, up to the whole region.
auto ReadSomeAsync(tcp::socket& stream, asio::mutable_buffer region, SharedDeadline& deadline) {
    return deadline.Run(asio::async_read(stream, region, asio::transfer_at_least(1), asio::deferred));
}

// The header's bytes that the read of its id did not bring yet; empty when it brought them all.
asio::mutable_buffer RestOf(Header& header, std::size_t received) {
    return asio::buffer(header.data() + received, header.size() - received);
}

bool IsRefusal(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const QueryRefusal&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

ShardLoginQuery::ShardLoginQuery(std::chrono::milliseconds timeout, ConnectionBudget& connections,
                                 SelfQueryGuard& self)
    : timeout_(timeout), connections_(connections), self_(self) {}

asio::awaitable<std::optional<AcceptedShard>> ShardLoginQuery::QueryShardAuthAsync(
    RegisteredShardPtr shard, std::span<const uint8_t> loginBytes, const Shutdown& shutdown) const {
    OpenConnections open;
    auto executor = co_await asio::this_coro::executor;
    ShutdownHook closeOnShutdown(shutdown, executor, [&open] { open.CloseAll(); });
    co_return co_await QueryShardAuthAsync(std::move(shard), loginBytes, shutdown, open);
}

asio::awaitable<std::optional<AcceptedShard>> ShardLoginQuery::QueryShardAuthAsync(
    RegisteredShardPtr shard, std::span<const uint8_t> loginBytes, const Shutdown& shutdown,
    OpenConnections& open) const {
    Console::WriteLine("DEBUG: Entered QueryShardAuthAsync");
    auto executor = co_await asio::this_coro::executor;
    SharedDeadline deadline(executor, timeout_);
    tcp::socket connection(executor);
    std::optional<OpenConnections::Entry> closeOnShutdown;
    QueryStep step;
    bool connected = false;
    bool answered = false;
    std::exception_ptr failure;
    try {
        step.At("checking the login port");
        if (shard->LoginPort < 0 || shard->LoginPort > 65535) {
            throw boost::system::system_error(asio::error::invalid_argument);
        }
        const tcp::endpoint endpoint(shard->PublicIp, static_cast<uint16_t>(shard->LoginPort));
        std::optional<ConnectionBudget::Slot> held = connections_.TryAcquire();
        if (!held) {
            throw QueryRefusal("Outgoing shard connection limit of " + std::to_string(connections_.Limit()) +
                               " reached (" + std::string(SettingName::MaxShardConnections) + ")");
        }
        Console::WriteLine("[Gateway] Querying " + shard->ShardName + " " + shard->LoginEndpointText());
        if (self_.IsOwnListener(shard->PublicIp, shard->LoginPort)) {
            throw QueryRefusal(shard->LoginEndpointText() +
                               " is this appliance's own client login port; querying it would query ourselves");
        }
        connection.open(endpoint.protocol());
        closeOnShutdown.emplace(open, connection);
        connection.set_option(tcp::no_delay(true));

        step.At("connecting to the shard's login server");
        // A hook that ran before the connection was in `open` could not close it.
        if (shutdown.IsRequested()) throw boost::system::system_error(asio::error::operation_aborted);
        co_await deadline.Run(connection.async_connect(endpoint, asio::deferred));
        connected = true;
        Console::WriteLine("Connected!");
        step.At("sending the login bytes");
        co_await deadline.Run(asio::async_write(connection, asio::buffer(loginBytes.data(), loginBytes.size()),
                                                asio::deferred));
        Console::WriteLine("Handshake sent!");

        // Both packets that may come here start with their id and a 16-bit
        // length, so one read may take all three bytes; it ends as soon as the
        // id is there, and never reaches past a server list's length field.
        Header header{};
        step.At("reading the answer's packet id");
        std::size_t received = co_await ReadSomeAsync(connection, asio::buffer(header), deadline);
        answered = true;
        uint8_t id = header[0];
        Console::WriteLine("Received byte 0x" + HexByte(id));
        // Some shards ask for the client version first and send their list
        // straight after it, without waiting for an answer.
        while (id == Layout::ClientVersionRequestId) {
            step.At("reading a packet length");
            if (received < header.size()) co_await ReadExactAsync(connection, RestOf(header, received), deadline);
            received = header.size();
            if (const std::size_t length = LengthOf(header); length > Layout::VariableHeaderLength) {
                std::vector<uint8_t> body(length - Layout::VariableHeaderLength);
                step.At("reading a packet body");
                co_await ReadExactAsync(connection, asio::buffer(body), deadline);
            }
            step.At("reading the answer's packet id");
            received = co_await ReadSomeAsync(connection, asio::buffer(header), deadline);
            id = header[0];
            Console::WriteLine("Received byte 0x" + HexByte(id));
        }
        if (id != Layout::ServerListId) {
            Console::WriteLine("Expected 0xA8 but got 0x" + HexByte(id));
            CloseQuietly(connection);
            co_return std::nullopt;
        }
        step.At("reading the server list length");
        if (received < header.size()) co_await ReadExactAsync(connection, RestOf(header, received), deadline);
        const std::size_t length = LengthOf(header);
        std::vector<std::string> lines{"Packet Length: " + std::to_string(length)};
        if (length > Layout::VariableHeaderLength) {
            const std::size_t rest = length - Layout::VariableHeaderLength;
            lines.push_back("About to read " + std::to_string(rest) + " bytes");
            Console::WriteLines(lines);
            lines.clear();
            std::vector<uint8_t> discarded(rest);
            step.At("reading the rest of the server list");
            co_await ReadExactAsync(connection, asio::buffer(discarded), deadline);
            lines.push_back("Finished reading " + std::to_string(rest) + " bytes");
        }
        lines.push_back("RETURNING SUCCESS FOR " + shard->ShardName);
        Console::WriteLines(lines);
        co_return AcceptedShard{shard, std::move(connection), std::move(*held)};
    } catch (...) {
        failure = std::current_exception();
    }
    step.DeadlinePassed = deadline.Passed();
    std::vector<std::string> lines{"[Gateway] Query FAILED " + shard->ShardName};
    for (auto& line : DescribeFailure(failure, step)) lines.push_back(std::move(line));
    if (connected && !answered && IsClosedByPeer(failure)) {
        lines.push_back("[Gateway] " + shard->ShardName +
                        " closed the connection at once; is the appliance's address limited or banned there?");
    }
    Console::WriteLines(lines);
    // A fault of ours must not pass for a shard's refusal.
    if (!IsExpectedConnectionError(failure) && !IsRefusal(failure)) ReportUnexpectedError("shard query", failure);
    CloseQuietly(connection);
    co_return std::nullopt;
}

}  // namespace quorvel
