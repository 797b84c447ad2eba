#include "federation/RegistrationListener.h"

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <string>

#include "core/Console.h"
#include "core/Deadline.h"
#include "federation/RegistrationFrame.h"
#include "federation/ShardActivityBook.h"

namespace quorvel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view MalformedReply = "ERR|Malformed registration frame\n";
constexpr std::string_view InvalidFieldsReply = "ERR|Invalid numeric or IP fields\n";
constexpr std::string_view OkReply = "OK\n";

// `bytes` must outlive the call: callers pass literals or named locals.
asio::awaitable<void> SendAsync(SharedDeadline& deadline, tcp::socket& connection, std::string_view bytes) {
    co_await deadline.Run(asio::async_write(connection, asio::buffer(bytes.data(), bytes.size()), asio::deferred));
}

}  // namespace

RegistrationListener::RegistrationListener(const ProxyConfig& config, ShardRegistry& registry, KeyStore& keys,
                                           TcpListener::ExecutorSource connectionExecutors, BlockingPool& pool,
                                           TaskGroup& connections, RegistrationSettings settings,
                                           asio::ip::address listenAddress)
    : config_(config),
      registry_(registry),
      connectionExecutors_(std::move(connectionExecutors)),
      pool_(pool),
      connections_(connections),
      settings_(settings),
      recorder_(keys, pool),
      listenAddress_(listenAddress),
      admission_({.Total = settings.MaxConnections,
                  .PerAddress = settings.ConnectionsPerAddress,
                  .KnownFor = std::chrono::seconds(config.HeartbeatTimeoutSeconds)}),
      origins_(settings.ProxyProtocolFrom, settings.IoLimit, "[Control]") {}

RegistrationListener::~RegistrationListener() {
    // The jobs hold a plain pointer to this listener, so its members must stay until the last job
    // has counted itself out.
    std::unique_lock lock(inFlightMutex_);
    inFlightDone_.wait(lock, [this] { return inFlight_ == 0; });
}

asio::awaitable<void> RegistrationListener::StartAsync(const Shutdown& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = TcpListener::Listen(executor, listenAddress_, config_.RegistrationPort,
                                                 TcpListener::V6Only::SystemDefault,
                                                 {settings_.Sockets, ActivatedSockets::RegistrationName});
    boundPort_.store(acceptor.local_endpoint().port());
    Console::WriteLine("[Control] Registration Listener active on port " + std::to_string(boundPort_.load()));
    auto serve = [this, &shutdown](tcp::socket connection) { Admit(std::move(connection), shutdown); };
    co_await TcpListener::AcceptLoopAsync(acceptor, connectionExecutors_, shutdown, "[Control] Accept error: ", serve);
}

// A connection straight from its client is admitted by its address at once;
// one from a listed balancer only once its header has named the client.
void RegistrationListener::Admit(tcp::socket connection, const Shutdown& shutdown) {
    boost::system::error_code unknown;
    const asio::ip::address peer = connection.remote_endpoint(unknown).address();
    std::optional<RegistrationAdmission::Ticket> ticket;
    if (!origins_.Listed(peer)) {
        ticket = TryAdmit(peer);
        if (!ticket) {
            boost::system::error_code ignored;
            connection.close(ignored);
            return;
        }
    }
    auto strand = connection.get_executor();
    connections_.Spawn(strand, HandleRegistrationAsync(std::move(connection), shutdown, std::move(ticket)),
                       "registration connection");
}

std::optional<RegistrationAdmission::Ticket> RegistrationListener::TryAdmit(const asio::ip::address& client) {
    RegistrationAdmission::Outcome outcome = admission_.TryAdmit(client);
    if (!outcome.Admitted && outcome.Report) {
        Console::WriteLine(RegistrationAdmission::Line(outcome.Why, client, admission_.Settings()));
    }
    return std::move(outcome.Admitted);
}

// The ticket, kept in the coroutine's frame, counts the connection until it ends.
asio::awaitable<void> RegistrationListener::HandleRegistrationAsync(
    tcp::socket connection, const Shutdown& shutdown, std::optional<RegistrationAdmission::Ticket> ticket) {
    // Created on the connection's strand, so the close never races the coroutine.
    ShutdownHook closeOnShutdown(shutdown, connection.get_executor(), [&connection] {
        boost::system::error_code ignored;
        connection.close(ignored);
    });
    try {
        // Before the byte-order mark: a balancer's header comes first.
        const std::optional<PeerOrigin> origin = co_await origins_.OriginAsync(connection, shutdown);
        if (origin && !ticket) ticket = TryAdmit(origin->Client.address());
        if (origin && ticket) co_await ServeAsync(connection, *origin);
    } catch (const KeyStoreFormatError&) {
        // An unreadable key store ends the connection without a reply, like a
        // broken peer; every other frame meets it too, so it is not logged per frame.
    } catch (const KeyStoreIoError& e) {
        // Not the peer's fault: the operator must hear of it, once per kind of failure.
        ReportStoreFailure(e);
    }
    boost::system::error_code ignored;
    connection.shutdown(tcp::socket::shutdown_both, ignored);
    connection.close(ignored);
}

asio::awaitable<void> RegistrationListener::ServeAsync(tcp::socket& connection, const PeerOrigin& origin) {
    boost::system::error_code ignored;
    connection.set_option(tcp::no_delay(true), ignored);
    // The byte-order mark and the whole request share one limit, so a peer
    // that trickles bytes cannot hold the connection.
    SharedDeadline deadline(connection.get_executor(), settings_.IoLimit);
    co_await SendAsync(deadline, connection, "\xEF\xBB\xBF");

    RequestLineReader reader;
    std::array<char, 1024> buffer;
    auto status = RequestLineReader::Status::NeedMore;
    while (status == RequestLineReader::Status::NeedMore) {
        std::size_t received = 0;
        bool ended = false;
        try {
            received = co_await deadline.Run(connection.async_read_some(asio::buffer(buffer), asio::deferred));
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::eof) throw;
            ended = true;
        }
        status = ended ? reader.Finish() : reader.Feed(std::string_view(buffer.data(), received));
    }

    deadline.Restart(settings_.IoLimit);
    if (status == RequestLineReader::Status::NoLine) co_return;
    if (status == RequestLineReader::Status::TooLong) {
        co_await SendAsync(deadline, connection, MalformedReply);
        co_return;
    }

    RegistrationRequest request = ParseRegistrationLine(reader.Line());
    switch (request.Result) {
        case RegistrationRequest::Kind::Empty:
            co_return;
        case RegistrationRequest::Kind::Malformed:
            co_await SendAsync(deadline, connection, MalformedReply);
            co_return;
        case RegistrationRequest::Kind::InvalidFields:
            co_await SendAsync(deadline, connection, InvalidFieldsReply);
            co_return;
        case RegistrationRequest::Kind::Frame:
            break;
    }

    RegisteredShardPtr shard = request.Shard;
    // Values of this frame, before the registry may share the record.
    const std::string name = shard->ShardName;
    const std::string address = shard->PublicIp.to_string();
    const int32_t gamePort = shard->GamePort;
    const unsigned load = shard->LoadPercent.load(std::memory_order_relaxed);
    const unsigned players = shard->CurrentPlayers;

    // Checked against the key store as it is, before anything waits on its
    // write path: a flood of bad frames never delays an honest heartbeat.
    const FrameCheck check = co_await CheckAsync(shard, std::move(request.Signature), std::move(request.SignedText));
    if (!check.Result.Accepted) {
        co_await RefuseAsync(deadline, connection, origin, *shard, check.Result.Reason, check.KnownId);
        co_return;
    }
    const UtcTime heartbeat = UtcClock::Now();
    shard->SetLastHeartbeatUtc(heartbeat);
    shard->Pace.SetBudget(check.Budget);
    HeartbeatRecord record{shard->ShardId, heartbeat, static_cast<uint8_t>(load), static_cast<uint16_t>(players),
                           check.Stamped, registry_.EntryAfterAdmit(*shard, check.Stamped)};
    if (settings_.Shared) {
        std::string nonce = check.Nonce;
        auto publishing = settings_.Shared->PublishAsync(*shard, check.Stamped, settings_.IoLimit, std::move(nonce));
        if (!co_await std::move(publishing)) {
            // Another appliance took this frame's nonce first: a replay.
            const std::string replayed = ShardRegistry::InvalidSignatureReason(shard->ShardId);
            co_await RefuseAsync(deadline, connection, origin, *shard, replayed, check.KnownId);
            co_return;
        }
        // The key store is written only for what must last beyond the heartbeat's lease.
        if (check.FirstStamped) co_await recorder_.RecordAsync(std::move(record), settings_.IoLimit);
    } else {
        co_await recorder_.RecordAsync(std::move(record), settings_.IoLimit);
    }
    NoteStoreWorks();
    NoteHeartbeat(*shard, {heartbeat, static_cast<uint8_t>(load), static_cast<uint16_t>(players),
                           config_.RequireFederationAuth && !check.Stamped});
    admission_.NoteAccepted(origin.Client.address(), shard->ShardId);
    registry_.Admit(shard, check.Stamped);
    Console::WriteLine("[Registry] Heartbeat OK: " + name + " (" + address + ":" + std::to_string(gamePort) +
                       ") [Load: " + std::to_string(load) + "%] [Players: " + std::to_string(players) + "]");
    deadline.Restart(settings_.IoLimit);
    co_await SendAsync(deadline, connection, OkReply);
}

asio::awaitable<void> RegistrationListener::RefuseAsync(SharedDeadline& deadline, tcp::socket& connection,
                                                       const PeerOrigin& origin, const RegisteredShard& shard,
                                                       const std::string& reason, bool knownId) {
    NoteRefusal(shard, reason, origin, knownId);
    Console::WriteLine("[Registry] Rejected '" + shard.ShardName + "': " + reason);
    const std::string reply = "ERR|" + reason + "\n";
    co_await SendAsync(deadline, connection, reply);
}

void RegistrationListener::NoteHeartbeat(RegisteredShard& shard, const ShardActivity::Heartbeat& heartbeat) {
    if (!settings_.Activity) return;
    settings_.Activity->CountHeartbeat(true);
    // Set before the record can become the live one, so the logins' queries find it there.
    shard.Activity = settings_.Activity->For(shard.ShardId);
    if (shard.Activity) shard.Activity->RecordHeartbeat(heartbeat);
}

void RegistrationListener::NoteRefusal(const RegisteredShard& shard, const std::string& reason,
                                       const PeerOrigin& origin, bool knownId) {
    if (!settings_.Activity) return;
    settings_.Activity->CountHeartbeat(false);
    if (!knownId) {
        settings_.Activity->CountUnknownIdRefused();
        return;
    }
    auto activity = settings_.Activity->For(shard.ShardId);
    if (!activity) return;
    activity->RecordRefusal({UtcClock::Now(), reason, origin.Text()});
}

void RegistrationListener::ReportStoreFailure(const KeyStoreIoError& error) {
    {
        std::lock_guard lock(storeFailureMutex_);
        // Compared with the last failure alone: codes A, A, B, A print three lines, for A, B and A
        // again.
        if (lastStoreFailure_ == error.code()) return;
        lastStoreFailure_ = error.code();
    }
    // Written after the lock is released, so a slow console does not hold up other connections at
    // the mutex.
    Console::WriteErrorLine("[Registry] Heartbeats cannot be recorded in the key store: " + std::string(error.what()));
}

void RegistrationListener::NoteStoreWorks() {
    std::lock_guard lock(storeFailureMutex_);
    lastStoreFailure_.clear();
}

asio::awaitable<FrameCheck> RegistrationListener::CheckAsync(RegisteredShardPtr shard, std::string signature,
                                                             std::string signedText) {
    {
        std::lock_guard lock(inFlightMutex_);
        ++inFlight_;
    }
    // The job owns what it reads: it must not depend on this frame, which
    // shutdown may destroy while the job runs.
    // In a cluster the heartbeat's own store takes the nonce, in one request with the heartbeat.
    const SharedNonceTaking nonces = settings_.Shared ? SharedNonceTaking::WithHeartbeat : SharedNonceTaking::InCheck;
    auto check = [this, nonces, shard = std::move(shard), signature = std::move(signature),
                  signedText = std::move(signedText)] {
        struct Leave {
            RegistrationListener* self;
            ~Leave() {
                std::lock_guard lock(self->inFlightMutex_);
                if (--self->inFlight_ == 0) self->inFlightDone_.notify_all();
            }
        } leave{this};
        return registry_.CheckFrame(*shard, signature, signedText, nonces);
    };
    co_return co_await pool_.RunAsync(std::move(check));
}

}  // namespace quorvel
