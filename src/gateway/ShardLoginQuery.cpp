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

// One query's connection, its deadline and how far it has got.
class QueryAttempt {
public:
    QueryAttempt(const asio::any_io_executor& executor, std::chrono::milliseconds timeout, const RegisteredShard& shard)
        : shard_(shard), deadline_(executor, timeout), connection_(executor) {}

    // Takes a slot, opens the connection and sends the login bytes.
    asio::awaitable<void> ConnectAsync(ConnectionBudget& connections, SelfQueryGuard& self,
                                       std::span<const uint8_t> loginBytes, const Shutdown& shutdown,
                                       OpenConnections& open);
    // Reads packet ids until one that is no client version request, and returns it.
    asio::awaitable<uint8_t> SkipVersionRequestsAsync();
    // Reads the rest of the server list whose id has been read.
    asio::awaitable<void> ReadServerListAsync();

    AcceptedShard Accept(RegisteredShardPtr shard) {
        return AcceptedShard{std::move(shard), std::move(connection_), std::move(*held_)};
    }
    // The shard answered with something else than a server list.
    void Decline(uint8_t id) {
        Console::WriteLine("Expected 0xA8 but got 0x" + Text::HexByte(id));
        Close();
    }
    void ReportFailure(const std::exception_ptr& failure);

    // For the operator's view of the shard, when anyone keeps one.
    void NoteAccepted() { Note(ShardActivity::QueryOutcome::Accepted, {}); }
    void NoteDeclined(uint8_t id);
    void NoteFailed(const std::exception_ptr& failure);

private:
    asio::awaitable<uint8_t> ReadPacketIdAsync();
    asio::awaitable<void> CompleteHeaderAsync();
    void Close() { CloseQuietly(connection_); }

    void Note(ShardActivity::QueryOutcome outcome, std::string detail);

    const RegisteredShard& shard_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    SharedDeadline deadline_;
    QueryStep step_;
    // Counts until the connection is closed, so it goes after it.
    std::optional<ConnectionBudget::Slot> held_;
    tcp::socket connection_;
    std::optional<OpenConnections::Entry> closeOnShutdown_;
    bool connected_ = false;
    bool answered_ = false;
    // Both packets that may come first start with their id and a 16-bit
    // length, so one read may take all three bytes; it ends as soon as the id
    // is there, and never reaches past a server list's length field.
    Header header_{};
    std::size_t received_ = 0;
};

asio::awaitable<void> QueryAttempt::ConnectAsync(ConnectionBudget& connections, SelfQueryGuard& self,
                                                 std::span<const uint8_t> loginBytes, const Shutdown& shutdown,
                                                 OpenConnections& open) {
    // First, so that every query's failure follows the line that names its shard.
    Console::WriteLine("[Gateway] Querying " + shard_.ShardName + " " + shard_.LoginEndpointText());
    step_.At("checking the login port");
    if (shard_.LoginPort < 0 || shard_.LoginPort > 65535) {
        throw boost::system::system_error(asio::error::invalid_argument);
    }
    const tcp::endpoint endpoint(shard_.PublicIp, static_cast<uint16_t>(shard_.LoginPort));
    held_ = connections.TryAcquire();
    if (!held_) {
        throw QueryRefusal("Outgoing shard connection limit of " + std::to_string(connections.Limit()) +
                           " reached (" + std::string(SettingName::MaxShardConnections) + ")");
    }
    if (self.IsOwnListener(shard_.PublicIp, shard_.LoginPort)) {
        throw QueryRefusal(shard_.LoginEndpointText() +
                           " is this appliance's own client login port; querying it would query ourselves");
    }
    connection_.open(endpoint.protocol());
    closeOnShutdown_.emplace(open, connection_);
    connection_.set_option(tcp::no_delay(true));

    step_.At("connecting to the shard's login server");
    // A hook that ran before the connection was in `open` could not close it.
    if (shutdown.IsRequested()) throw boost::system::system_error(asio::error::operation_aborted);
    co_await deadline_.Run(connection_.async_connect(endpoint, asio::deferred));
    connected_ = true;
    Console::WriteLine("Connected!");
    step_.At("sending the login bytes");
    co_await deadline_.Run(
        asio::async_write(connection_, asio::buffer(loginBytes.data(), loginBytes.size()), asio::deferred));
    Console::WriteLine("Handshake sent!");
}

asio::awaitable<uint8_t> QueryAttempt::SkipVersionRequestsAsync() {
    uint8_t id = co_await ReadPacketIdAsync();
    answered_ = true;
    // Some shards ask for the client version first and send their list
    // straight after it, without waiting for an answer.
    while (id == Layout::ClientVersionRequestId) {
        step_.At("reading a packet length");
        co_await CompleteHeaderAsync();
        if (const std::size_t length = LengthOf(header_); length > Layout::VariableHeaderLength) {
            std::vector<uint8_t> body(length - Layout::VariableHeaderLength);
            step_.At("reading a packet body");
            co_await ShardLoginQuery::ReadExactAsync(connection_, asio::buffer(body), deadline_);
        }
        id = co_await ReadPacketIdAsync();
    }
    co_return id;
}

asio::awaitable<void> QueryAttempt::ReadServerListAsync() {
    step_.At("reading the server list length");
    co_await CompleteHeaderAsync();
    const std::size_t length = LengthOf(header_);
    std::vector<std::string> lines{"Packet Length: " + std::to_string(length)};
    if (length > Layout::VariableHeaderLength) {
        const std::size_t rest = length - Layout::VariableHeaderLength;
        lines.push_back("About to read " + std::to_string(rest) + " bytes");
        Console::WriteLines(lines);
        lines.clear();
        std::vector<uint8_t> discarded(rest);
        step_.At("reading the rest of the server list");
        co_await ShardLoginQuery::ReadExactAsync(connection_, asio::buffer(discarded), deadline_);
        lines.push_back("Finished reading " + std::to_string(rest) + " bytes");
    }
    lines.push_back("RETURNING SUCCESS FOR " + shard_.ShardName);
    Console::WriteLines(lines);
}

asio::awaitable<uint8_t> QueryAttempt::ReadPacketIdAsync() {
    step_.At("reading the answer's packet id");
    received_ = co_await ReadSomeAsync(connection_, asio::buffer(header_), deadline_);
    Console::WriteLine("Received byte 0x" + Text::HexByte(header_[0]));
    co_return header_[0];
}

asio::awaitable<void> QueryAttempt::CompleteHeaderAsync() {
    if (received_ < header_.size()) {
        co_await ShardLoginQuery::ReadExactAsync(connection_, RestOf(header_, received_), deadline_);
    }
    received_ = header_.size();
}

void QueryAttempt::ReportFailure(const std::exception_ptr& failure) {
    step_.DeadlinePassed = deadline_.Passed();
    std::vector<std::string> lines{"[Gateway] Query FAILED " + shard_.ShardName};
    for (auto& line : DescribeFailure(failure, step_)) lines.push_back(std::move(line));
    if (connected_ && !answered_ && IsClosedByPeer(failure)) {
        lines.push_back("[Gateway] " + shard_.ShardName +
                        " closed the connection at once; is the appliance's address limited or banned there?");
    }
    Console::WriteLines(lines);
    // A fault of ours must not pass for a shard's refusal.
    if (!IsExpectedConnectionError(failure) && !IsRefusal(failure)) ReportUnexpectedError("shard query", failure);
    Close();
}

void QueryAttempt::Note(ShardActivity::QueryOutcome outcome, std::string detail) {
    if (!shard_.Activity) return;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_);
    shard_.Activity->RecordQuery({UtcClock::Now(), outcome, std::move(detail), took});
}

void QueryAttempt::NoteDeclined(uint8_t id) {
    if (!shard_.Activity) return;
    if (id != Layout::LoginDeniedId) {
        Note(ShardActivity::QueryOutcome::Failed, "answered 0x" + Text::HexByte(id) + " instead of a server list");
        return;
    }
    std::string detail = "0x" + Text::HexByte(id);
    if (received_ >= 2) detail += " reason " + std::to_string(header_[1]);
    Note(ShardActivity::QueryOutcome::Refused, std::move(detail));
}

void QueryAttempt::NoteFailed(const std::exception_ptr& failure) {
    if (!shard_.Activity) return;
    std::string error;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    std::string detail = std::string(step_.What) + ": " + error;
    if (deadline_.Passed()) detail += " (the query's time limit passed)";
    Note(ShardActivity::QueryOutcome::Failed, std::move(detail));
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
    QueryAttempt query(executor, timeout_, *shard);
    std::exception_ptr failure;
    try {
        co_await query.ConnectAsync(connections_, self_, loginBytes, shutdown, open);
        const uint8_t id = co_await query.SkipVersionRequestsAsync();
        if (id != Layout::ServerListId) {
            query.NoteDeclined(id);
            query.Decline(id);
            co_return std::nullopt;
        }
        co_await query.ReadServerListAsync();
        query.NoteAccepted();
        co_return query.Accept(std::move(shard));
    } catch (...) {
        failure = std::current_exception();
    }
    query.NoteFailed(failure);
    query.ReportFailure(failure);
    co_return std::nullopt;
}

}  // namespace quorvel
