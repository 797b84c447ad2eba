/*
 * Hands out a listener's connection places under one mutex. Admit adds an entry and returns a
 * Place whose destructor gives it back through Release; Busy takes the entry out of the choice for
 * eviction. An evicted entry leaves the list at once, so its old Place later finds no entry by its
 * id and does nothing.
 */
#include "status/IdleConnectionQueue.h"

#include <algorithm>
#include <utility>

#include "core/ClientAddressCounts.h"

namespace quorvel {

namespace asio = boost::asio;

IdleConnectionQueue::IdleConnectionQueue(std::size_t limit, std::size_t perClient)
    : limit_(limit), perClient_(perClient) {}

IdleConnectionQueue::Place::Place(Place&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), id_(other.id_) {}

IdleConnectionQueue::Place::~Place() {
    if (queue_) queue_->Release(id_);
}

void IdleConnectionQueue::Place::Busy() {
    if (queue_) queue_->MarkBusy(id_);
}

IdleConnectionQueue::Admission IdleConnectionQueue::Admit(const asio::ip::address& address, Close close) {
    const auto client = ClientAddressCounts::ClientOf(address);
    std::lock_guard lock(mutex_);
    Admission admission;
    // The client's own cap is tested first, so a client at its cap can push out just its own
    // connections: with perClient 2 and idle ids 4 and 7, id 4 goes. If both are busy, the
    // newcomer is refused.
    if (perClientCount_[client] >= perClient_) {
        auto oldest = OldestIdle(client);
        if (oldest == entries_.end()) {
            if (perClientCount_[client] == 0) perClientCount_.erase(client);
            return admission;
        }
        admission.Evicted = Evict(oldest);
    } else if (entries_.size() >= limit_) {
        auto oldest = OldestIdle(std::nullopt);
        if (oldest == entries_.end()) return admission;
        admission.Evicted = Evict(oldest);
    }
    const std::uint64_t id = nextId_++;
    entries_.push_back(Entry{id, client, true, std::move(close)});
    ++perClientCount_[client];
    // The temporary Place is destroyed here with mutex_ held. The move must have cleared its
    // queue_, or its destructor would call Release and lock the same mutex again.
    admission.Admitted.emplace(Place(this, id));
    return admission;
}

std::size_t IdleConnectionQueue::Count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

IdleConnectionQueue::Entries::iterator IdleConnectionQueue::OldestIdle(
    const std::optional<asio::ip::address>& client) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& entry) { return entry.Idle && (!client || entry.Client == *client); });
}

IdleConnectionQueue::Close IdleConnectionQueue::Evict(Entries::iterator entry) {
    Close close = std::move(entry->CloseIt);
    if (--perClientCount_[entry->Client] == 0) perClientCount_.erase(entry->Client);
    entries_.erase(entry);
    return close;
}

void IdleConnectionQueue::Release(std::uint64_t id) {
    // Declared before the lock so that it is destroyed after the unlock: whatever the callback
    // holds is let go outside mutex_.
    Close dropped;
    std::lock_guard lock(mutex_);
    auto entry = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.Id == id; });
    if (entry != entries_.end()) dropped = Evict(entry);
}

void IdleConnectionQueue::MarkBusy(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto entry = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.Id == id; });
    if (entry != entries_.end()) {
        entry->Idle = false;
        // It will not be closed by the queue any more; what it holds goes now.
        entry->CloseIt = nullptr;
    }
}

}  // namespace quorvel
