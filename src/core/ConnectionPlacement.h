#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/TcpListener.h"

namespace quorvel {

// Which I/O context serves an accepted connection. It stays on the context
// that accepted it unless another one has fewer of these connections in
// progress: handing a connection to a context whose thread sleeps costs the
// connection that thread's wake-up, so a lone login is served where it was
// accepted, while a busy listener's connections still spread over every
// context, each then staying on its own.
class ConnectionPlacement {
public:
    // Counts its connection on its context while alive.
    class Seat {
    public:
        Seat() = default;
        Seat(Seat&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
        Seat& operator=(Seat&& other) noexcept;
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;
        ~Seat() { Release(); }

    private:
        friend class ConnectionPlacement;
        explicit Seat(std::atomic<std::size_t>* count) : count_(count) {}
        void Release() noexcept;
        std::atomic<std::size_t>* count_ = nullptr;
    };

    struct Placed {
        boost::asio::ip::tcp::socket Connection;
        Seat Held;
    };

    // One executor per context; the first accepts when none is named.
    ConnectionPlacement(std::vector<boost::asio::any_io_executor> contexts, TcpListener::ConnectionStrand strand);
    ConnectionPlacement(const ConnectionPlacement&) = delete;
    ConnectionPlacement& operator=(const ConnectionPlacement&) = delete;

    // The executor of `executor`'s own context, where an acceptor running on
    // it (or on a strand of it) should accept.
    boost::asio::any_io_executor AcceptOn(const boost::asio::any_io_executor& executor) const;

    // Moves `connection` to the context that serves it, when that is not the
    // one it was accepted on; on its own strand when connections need one.
    Placed Place(boost::asio::ip::tcp::socket connection);

    // Connections in progress on each context, in the order given.
    std::vector<std::size_t> InProgress() const;

private:
    struct alignas(64) Count {
        std::atomic<std::size_t> InProgress{0};
    };

    std::size_t IndexOf(const boost::asio::any_io_executor& executor) const;
    std::size_t Choose(std::size_t accepting) const;

    const std::vector<boost::asio::any_io_executor> contexts_;
    const TcpListener::ConnectionStrand strand_;
    std::unique_ptr<Count[]> counts_;
};

}  // namespace quorvel
