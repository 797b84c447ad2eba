#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/ActivatedSockets.h"
#include "core/Shutdown.h"

namespace quorvel {

// Where a listener may find its socket already listening: among those the
// service manager passed, under the listener's name.
struct SocketHandover {
    ActivatedSockets* From = nullptr;
    std::string_view Name;
};

// The listening side shared by the appliance's TCP ports.
class TcpListener {
public:
    using Serve = std::function<void(boost::asio::ip::tcp::socket connection)>;
    // Where the next accepted connection lives (IoContextPool::Next in the appliance).
    using ExecutorSource = std::function<boost::asio::any_io_executor()>;

    // What Listen throws: "Cannot listen on port N: <reason>".
    class ListenError : public std::runtime_error {
    public:
        ListenError(int32_t port, std::string reason);
        const std::string& Reason() const { return reason_; }

    private:
        std::string reason_;
    };

    // For an IPv6 address: whether it takes IPv4 connections too (as the
    // system decides) or only IPv6, so that an IPv4 listener can share its port.
    enum class V6Only { SystemDefault, Yes };

    // Takes the passed socket for `port` when `handover` has one; else listens
    // on `address`:`port` with the largest backlog the system allows.
    // Throws ListenError, also for a port outside 0 to 65535.
    static boost::asio::ip::tcp::acceptor Listen(boost::asio::any_io_executor executor,
                                                 const boost::asio::ip::address& address, int32_t port,
                                                 V6Only v6Only = V6Only::SystemDefault, SocketHandover handover = {});

    // A strand per connection is needed unless each executor's context runs
    // on one thread, as the program's do; without one a connection is lighter.
    enum class ConnectionStrand { PerConnection, None };

    // Accepts until shutdown (its first step) closes `acceptor`, giving each connection, on
    // the next of `connectionExecutors` (by default on a strand of its own
    // made from it), to `serve`, which must not wait for it.
    // Other accept failures print `errorPrefix` + the message and pause
    // briefly, so that running out of descriptors does not spin a core.
    static boost::asio::awaitable<void> AcceptLoopAsync(boost::asio::ip::tcp::acceptor& acceptor,
                                                        ExecutorSource connectionExecutors, const Shutdown& shutdown,
                                                        std::string errorPrefix, Serve serve,
                                                        ConnectionStrand strand = ConnectionStrand::PerConnection);
    // Every connection on a strand of `io`.
    static boost::asio::awaitable<void> AcceptLoopAsync(boost::asio::ip::tcp::acceptor& acceptor,
                                                        boost::asio::any_io_executor io, const Shutdown& shutdown,
                                                        std::string errorPrefix, Serve serve) {
        return AcceptLoopAsync(acceptor, [io] { return io; }, shutdown, std::move(errorPrefix), std::move(serve));
    }
};

}  // namespace quorvel
