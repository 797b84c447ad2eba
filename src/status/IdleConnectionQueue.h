#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quorvel {

// The places of a listener that has few: at most `limit` connections at once
// and `perClient` of one client (as ClientAddressCounts counts clients). A
// newcomer who finds none takes the place of the oldest connection still
// waiting for its request head (of its own client when that client is full),
// which is closed; a scraper or a health check sends its request at once, so
// only a connection held open without one is given up. Shared by every I/O thread.
class IdleConnectionQueue {
public:
    // Closes a connection that gave up its place; called by whoever admitted
    // the newcomer, on no lock, from any thread.
    using Close = std::function<void()>;

    IdleConnectionQueue(std::size_t limit, std::size_t perClient);
    IdleConnectionQueue(const IdleConnectionQueue&) = delete;
    IdleConnectionQueue& operator=(const IdleConnectionQueue&) = delete;

    // Held by a connection while it lives; the queue must outlive it.
    class Place {
    public:
        Place(Place&& other) noexcept;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();
        // The request head is here: the place is no longer given up for a newcomer.
        void Busy();

    private:
        friend class IdleConnectionQueue;
        Place(IdleConnectionQueue* queue, std::uint64_t id) : queue_(queue), id_(id) {}
        IdleConnectionQueue* queue_;  // none once moved from
        std::uint64_t id_;
    };

    struct Admission {
        std::optional<Place> Admitted;  // none: refused, the newcomer is to be closed
        Close Evicted;                  // set: the connection whose place the newcomer took
    };
    // A place for a new connection of `client`, waiting for its head; `close` ends it if it is evicted.
    Admission Admit(const boost::asio::ip::address& client, Close close);

    std::size_t Count() const;
    std::size_t Limit() const { return limit_; }
    std::size_t PerClient() const { return perClient_; }

private:
    struct Entry {
        std::uint64_t Id;
        boost::asio::ip::address Client;
        bool Idle;
        Close CloseIt;
    };
    using Entries = std::list<Entry>;

    // The oldest idle entry, of `client` when given; end() when none.
    Entries::iterator OldestIdle(const std::optional<boost::asio::ip::address>& client);
    Close Evict(Entries::iterator entry);
    void Release(std::uint64_t id);
    void MarkBusy(std::uint64_t id);

    const std::size_t limit_;
    const std::size_t perClient_;
    mutable std::mutex mutex_;
    Entries entries_;  // oldest first
    std::unordered_map<boost::asio::ip::address, std::size_t> perClientCount_;
    std::uint64_t nextId_ = 0;
};

}  // namespace quorvel
