/*
 * Opens a listening socket, or adopts one handed to the process, and runs the loop that accepts
 * connections from it. Setup failures are thrown as ListenError with the port in the message;
 * accept failures are logged and retried. The loop ends at the first step of shutdown, when a hook
 * closes the acceptor, and leaves established connections to whoever serves them.
 */
#include "core/TcpListener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "core/Console.h"

namespace quorvel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The pause after a failed accept keeps a lasting error, such as running out of file descriptors,
// from spinning the loop and flooding the log.
constexpr auto AcceptBackoff = std::chrono::milliseconds(50);

// The address family is read from the socket itself, because assign needs the matching protocol.
// On success the acceptor owns the descriptor; on failure it is closed here before the throw.
tcp::acceptor Adopt(asio::any_io_executor executor, int fd, int32_t port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    tcp::acceptor acceptor(executor);
    boost::system::error_code error;
    acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        throw TcpListener::ListenError(port, "the passed socket cannot be used: " + error.message());
    }
    return acceptor;
}

}  // namespace

// The base class is initialised first, so the message is built before the reason is moved into its
// member.
TcpListener::ListenError::ListenError(int32_t port, std::string reason)
    : std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " + reason), reason_(std::move(reason)) {}

tcp::acceptor TcpListener::Listen(asio::any_io_executor executor, const asio::ip::address& address, int32_t port,
                                  V6Only v6Only, SocketHandover handover) {
    auto fail = [port](const std::string& reason) { return ListenError(port, reason); };
    // Checked before the casts to 16 bits below, where 65536 would turn into port 0.
    if (port < 0 || port > 65535) throw fail("port number outside 0 to 65535");
    if (handover.From) {
        std::optional<int> passed;
        try {
            passed = handover.From->Take(handover.Name, static_cast<uint16_t>(port));
        } catch (const ActivatedSockets::Mismatch& e) {
            throw fail(e.what());
        }
        // A passed socket is used as it is, so the address and the IPv6 choice have no effect on
        // it. Without one, a socket is opened below.
        if (passed) return Adopt(std::move(executor), *passed, port);
    }
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    // Each step runs only if those before it succeeded, so the first error is the one reported.
    // The options come before bind because that is when they take effect; reusing the address lets
    // a restarted process bind while old connections linger in TIME_WAIT.
    if (!error && address.is_v6() && v6Only == V6Only::Yes) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw fail(error.message());
    return acceptor;
}

asio::awaitable<void> TcpListener::AcceptLoopAsync(tcp::acceptor& acceptor, ExecutorSource connectionExecutors,
                                                   const Shutdown& shutdown, std::string errorPrefix, Serve serve,
                                                   ConnectionStrand strand) {
    auto executor = co_await asio::this_coro::executor;
    // Closing the acceptor ends a pending accept with an error, which wakes the loop. The hook
    // runs on the loop's own executor, and the caller must keep the acceptor alive until the loop
    // returns.
    ShutdownHook closeOnShutdown(shutdown.AcceptingToken(), executor, [&acceptor] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    });
    asio::steady_timer backoff(executor);
    while (!shutdown.AcceptingStopped()) {
        // Asked anew for each accept, so the source can spread connections over several contexts.
        // With a strand, the handlers of one connection do not run at the same time even on a
        // context with several threads.
        asio::any_io_executor next = connectionExecutors();
        if (strand == ConnectionStrand::PerConnection) next = asio::make_strand(next);
        auto [error, connection] = co_await acceptor.async_accept(next, asio::as_tuple(asio::use_awaitable));
        if (!error) {
            // Also when accepting stopped meanwhile: the peer is connected
            // already, and dropping it would fail a login that a drain lets finish.
            serve(std::move(connection));
            continue;
        }
        // After the hook has closed the acceptor the error is expected, so it is not logged.
        if (shutdown.AcceptingStopped()) break;
        Console::WriteLine(errorPrefix + error.message());
        backoff.expires_after(AcceptBackoff);
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    // Closing again after the hook did so is harmless, and the result is ignored.
    acceptor.close(ignored);
}

}  // namespace quorvel
