#include "federation/RegistrationListener.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "core/Console.h"
#include "core/TcpListener.h"
#include "core/Deadline.h"
#include "federation/RegistrationFrame.h"

namespace quorvel {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto IoLimit = std::chrono::milliseconds(RegistrationListener::IoLimitMs);

asio::awaitable<void> SendAsync(tcp::socket& connection, std::string bytes) {
    co_await WithTimeout(asio::async_write(connection, asio::buffer(bytes), asio::use_awaitable), IoLimit);
}

}  // namespace

RegistrationListener::RegistrationListener(const ProxyConfig& config, ShardRegistry& registry,
                                           asio::any_io_executor io, BlockingPool& pool,
                                           asio::ip::address listenAddress)
    : config_(config), registry_(registry), io_(std::move(io)), pool_(pool), keyStoreStrand_(pool.MakeStrand()),
      listenAddress_(listenAddress) {}

RegistrationListener::~RegistrationListener() {
    std::unique_lock lock(inFlightMutex_);
    inFlightDone_.wait(lock, [this] { return inFlight_ == 0; });
}

asio::awaitable<void> RegistrationListener::StartAsync(const Shutdown& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = TcpListener::Listen(executor, listenAddress_, config_.RegistrationPort);
    boundPort_.store(acceptor.local_endpoint().port());
    Console::WriteLine("[Control] Registration Listener active on port " + std::to_string(config_.RegistrationPort));
    auto serve = [this, &shutdown](tcp::socket connection) {
        auto strand = connection.get_executor();
        asio::co_spawn(strand, HandleRegistrationAsync(std::move(connection), shutdown), [](std::exception_ptr) {});
    };
    co_await TcpListener::AcceptLoopAsync(acceptor, io_, shutdown, "[Control] Accept error: ", serve);
}

asio::awaitable<void> RegistrationListener::HandleRegistrationAsync(tcp::socket connection,
                                                                    const Shutdown& shutdown) {
    try {
        // Created on the connection's strand, so the close never races the coroutine.
        ShutdownHook closeOnShutdown(shutdown, connection.get_executor(), [&connection] {
            boost::system::error_code ignored;
            connection.close(ignored);
        });
        co_await ServeAsync(connection);
        boost::system::error_code ignored;
        connection.shutdown(tcp::socket::shutdown_both, ignored);
        connection.close(ignored);
    } catch (...) {
        // A timeout, a broken peer, shutdown or an unreadable key store ends
        // this connection alone, silently.
    }
}

asio::awaitable<void> RegistrationListener::ServeAsync(tcp::socket& connection) {
    boost::system::error_code ignored;
    connection.set_option(tcp::no_delay(true), ignored);
    co_await SendAsync(connection, "\xEF\xBB\xBF");

    RequestLineReader reader;
    std::array<char, 1024> buffer;
    auto status = RequestLineReader::Status::NeedMore;
    // The whole request must arrive within the limit, not only each piece of it.
    const auto requestDeadline = std::chrono::steady_clock::now() + IoLimit;
    while (status == RequestLineReader::Status::NeedMore) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(requestDeadline -
                                                                          std::chrono::steady_clock::now());
        if (left <= 0ms) throw boost::system::system_error(asio::error::timed_out);
        auto [error, received] = co_await WithTimeout(
            connection.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)), left);
        if (error == asio::error::eof) {
            status = reader.Finish();
        } else if (error) {
            throw boost::system::system_error(error);
        } else {
            status = reader.Feed(std::string_view(buffer.data(), received));
        }
    }

    if (status == RequestLineReader::Status::NoLine) co_return;
    if (status == RequestLineReader::Status::TooLong) {
        co_await SendAsync(connection, "ERR|Malformed registration frame\n");
        co_return;
    }

    RegistrationRequest request = ParseRegistrationLine(reader.Line());
    switch (request.Result) {
        case RegistrationRequest::Kind::Empty:
            co_return;
        case RegistrationRequest::Kind::Malformed:
            co_await SendAsync(connection, "ERR|Malformed registration frame\n");
            co_return;
        case RegistrationRequest::Kind::InvalidFields:
            co_await SendAsync(connection, "ERR|Invalid numeric or IP fields\n");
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

    Verdict verdict = co_await RegisterAsync(shard, request.Signature, request.SignedText);
    if (verdict.Accepted) {
        Console::WriteLine("[Registry] Heartbeat OK: " + name + " (" + address + ":" + std::to_string(gamePort) +
                           ") [Load: " + std::to_string(load) + "%] [Players: " + std::to_string(players) + "]");
        co_await SendAsync(connection, "OK\n");
    } else {
        Console::WriteLine("[Registry] Rejected '" + name + "': " + verdict.Reason);
        co_await SendAsync(connection, "ERR|" + verdict.Reason + "\n");
    }
}

asio::awaitable<Verdict> RegistrationListener::RegisterAsync(const RegisteredShardPtr& shard,
                                                             const std::string& signature,
                                                             const std::string& signedText) {
    {
        std::lock_guard lock(inFlightMutex_);
        ++inFlight_;
    }
    // Captures by reference only: the caller's frame outlives the call, and
    // g++ mishandles by-value captures of non-trivial types handed to coroutines.
    co_return co_await pool_.RunOnAsync(keyStoreStrand_, [&] {
        struct Leave {
            RegistrationListener* self;
            ~Leave() {
                std::lock_guard lock(self->inFlightMutex_);
                if (--self->inFlight_ == 0) self->inFlightDone_.notify_all();
            }
        } leave{this};
        return registry_.TryRegisterOrUpdate(shard, signature, signedText);
    });
}

}  // namespace quorvel
