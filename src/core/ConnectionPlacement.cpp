/*
 * Spreads accepted connections over I/O contexts by counting those in progress on each. Place
 * finds the accepting context, lets Choose pick one, takes a Seat that holds the raised count, and
 * moves the descriptor if the context changes. The count falls when the Seat goes, so the caller
 * must keep it as long as the connection is served. Counts are read without a lock; a stale one
 * affects only the balance.
 */
#include "core/ConnectionPlacement.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <unistd.h>

#include <stdexcept>

namespace quorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Contexts are compared by address, because a strand and the plain executor beneath it differ as
// executors but share one context.
const asio::execution_context* ContextOf(const asio::any_io_executor& executor) {
    return &asio::query(executor, asio::execution::context);
}

}  // namespace

ConnectionPlacement::Seat& ConnectionPlacement::Seat::operator=(Seat&& other) noexcept {
    if (this != &other) {
        Release();
        count_ = other.count_;
        other.count_ = nullptr;
    }
    return *this;
}

// Clearing the pointer makes a second call harmless, so one seat never lowers the count twice.
void ConnectionPlacement::Seat::Release() noexcept {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    count_ = nullptr;
}

ConnectionPlacement::ConnectionPlacement(std::vector<asio::any_io_executor> contexts,
                                         TcpListener::ConnectionStrand strand)
    : contexts_(std::move(contexts)), strand_(strand), counts_(std::make_unique<Count[]>(contexts_.size())) {
    // IndexOf falls back to index 0, which therefore has to exist.
    if (contexts_.empty()) throw std::invalid_argument("ConnectionPlacement needs at least one context");
}

asio::any_io_executor ConnectionPlacement::AcceptOn(const asio::any_io_executor& executor) const {
    return contexts_[IndexOf(executor)];
}

std::size_t ConnectionPlacement::IndexOf(const asio::any_io_executor& executor) const {
    const asio::execution_context* context = ContextOf(executor);
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        if (ContextOf(contexts_[i]) == context) return i;
    }
    return 0;
}

std::size_t ConnectionPlacement::Choose(std::size_t accepting) const {
    // Ties keep the accepting context; among the others the search starts
    // past it, so that equal ones take turns as the accepting one moves on.
    std::size_t chosen = accepting;
    std::size_t fewest = counts_[accepting].InProgress.load(std::memory_order_relaxed);
    // With counts 2, 1, 0, 1 and context 0 accepting, the search takes 1, then 2, and stops there,
    // as nothing is below zero.
    for (std::size_t step = 1; step < contexts_.size() && fewest > 0; ++step) {
        const std::size_t i = (accepting + step) % contexts_.size();
        const std::size_t count = counts_[i].InProgress.load(std::memory_order_relaxed);
        if (count < fewest) {
            fewest = count;
            chosen = i;
        }
    }
    return chosen;
}

ConnectionPlacement::Placed ConnectionPlacement::Place(tcp::socket connection) {
    const std::size_t accepting = IndexOf(connection.get_executor());
    const std::size_t chosen = Choose(accepting);
    counts_[chosen].InProgress.fetch_add(1, std::memory_order_relaxed);
    // Held from here on, so that an exception below lowers the count again.
    Seat seat(&counts_[chosen].InProgress);
    // The second test catches a socket from a context not in the list: IndexOf reports 0 for it,
    // yet it still has to move.
    if (chosen == accepting && ContextOf(connection.get_executor()) == ContextOf(contexts_[chosen])) {
        return {std::move(connection), std::move(seat)};
    }
    asio::any_io_executor target = contexts_[chosen];
    if (strand_ == TcpListener::ConnectionStrand::PerConnection) target = asio::make_strand(target);
    boost::system::error_code error;
    // Read before the release, while the socket still has its descriptor; the protocol, IPv4 or
    // IPv6, is needed to assign it again.
    const tcp::endpoint local = connection.local_endpoint(error);
    // The descriptor leaves the accepting context's event loop for the chosen one's.
    const tcp::socket::native_handle_type descriptor = error ? -1 : connection.release(error);
    if (error) throw boost::system::system_error(error, "cannot move the connection");
    tcp::socket moved(target);
    moved.assign(local.protocol(), descriptor, error);
    // After a failed assign neither socket owns the descriptor, so it is closed by hand.
    if (error) {
        ::close(descriptor);
        throw boost::system::system_error(error, "cannot move the connection");
    }
    return {std::move(moved), std::move(seat)};
}

std::vector<std::size_t> ConnectionPlacement::InProgress() const {
    std::vector<std::size_t> counts;
    counts.reserve(contexts_.size());
    // Each count is loaded separately, so under load the list need not match any single moment.
    for (std::size_t i = 0; i < contexts_.size(); ++i) counts.push_back(counts_[i].InProgress.load(std::memory_order_relaxed));
    return counts;
}

}  // namespace quorvel
