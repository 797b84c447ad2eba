/*
 * Decides whether one more registration connection may open, from the number open in total and per
 * client and from which clients had a heartbeat accepted lately. TryAdmit counts a connection and
 * hands out a Ticket; the ticket's end calls Release, which takes the count back. NoteAccepted
 * records the client and shard id that later TryAdmit calls read through ShardsHeardLocked. One
 * mutex guards all of these counts, and a ticket holds a plain pointer, so the admission object
 * must outlive its tickets.
 */
#include "federation/RegistrationAdmission.h"

#include <algorithm>
#include <array>

#include "core/ClientAddressCounts.h"

namespace quorvel {

namespace asio = boost::asio;

namespace {

// TryAdmit and NoteAccepted both map the address here first, so the open counts and the known
// clients share the same keys.
asio::ip::address ClientOf(const asio::ip::address& address) { return ClientAddressCounts::ClientOf(address); }

}  // namespace

// The source is left with a null pointer, so one connection is never released twice.
RegistrationAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)), client_(other.client_) {}

RegistrationAdmission::Ticket& RegistrationAdmission::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The connection counted by this ticket so far must be given back before the pointer is
        // overwritten, or its place would stay taken.
        if (admission_) admission_->Release(client_);
        admission_ = std::exchange(other.admission_, nullptr);
        client_ = other.client_;
    }
    return *this;
}

RegistrationAdmission::Ticket::~Ticket() {
    if (admission_) admission_->Release(client_);
}

RegistrationAdmission::Outcome RegistrationAdmission::TryAdmit(const asio::ip::address& address,
                                                               Clock::time_point now) {
    const asio::ip::address client = ClientOf(address);
    std::lock_guard lock(mutex_);
    std::optional<Refusal> refusal;
    const std::size_t shards = ShardsHeardLocked(client, now);
    // With a Total of 100, 25 places are reserved: a client without a recent shard is refused from
    // 75 open connections, a known one only from 100.
    if (inUse_ >= limits_.Total) {
        refusal = Refusal::AllFull;
    } else if (shards == 0 && inUse_ >= limits_.Total - ReservedForKnown()) {
        refusal = Refusal::UnknownShareFull;
    } else if (limits_.PerAddress != 0) {
        const auto held = perAddress_.find(client);
        // With PerAddress 4, a client heard for three shards may hold 12 connections, an unknown
        // one 4.
        const std::size_t limit = limits_.PerAddress * std::max<std::size_t>(shards, 1);
        if (held != perAddress_.end() && held->second >= limit) refusal = Refusal::AddressFull;
    }
    if (refusal) {
        Outcome refused;
        refused.Why = *refusal;
        // The caps of the whole port are one line a minute, whoever meets them.
        const ClientKey reported = *refusal == Refusal::AddressFull ? ClientKey::Of(client) : ClientKey{};
        refused.Report = notices_.ShouldWrite(reported, static_cast<uint8_t>(*refusal), now);
        return refused;
    }
    ++inUse_;
    ++perAddress_[client];
    Outcome admitted;
    // The temporary ticket is emptied by the move, so its destructor does not call Release, which
    // would lock the mutex already held here.
    admitted.Admitted.emplace(Ticket(this, client));
    return admitted;
}

void RegistrationAdmission::NoteAccepted(const asio::ip::address& address, std::string_view shardId,
                                         Clock::time_point now) {
    const asio::ip::address client = ClientOf(address);
    std::lock_guard lock(mutex_);
    // Only a new client needs room: expired entries go first, and the one heard longest ago only
    // if that freed nothing.
    if (known_.size() >= limits_.MostKnown && !known_.contains(client)) {
        std::erase_if(known_, [&](const auto& entry) { return now - entry.second.Last > limits_.KnownFor; });
        if (known_.size() >= limits_.MostKnown) {
            known_.erase(std::min_element(known_.begin(), known_.end(), [](const auto& a, const auto& b) {
                return a.second.Last < b.second.Last;
            }));
        }
    }
    Known& known = known_[client];
    known.Last = now;
    if (known.Shards.size() >= limits_.MostShardsPerAddress && !known.Shards.contains(std::string(shardId))) {
        std::erase_if(known.Shards, [&](const auto& shard) { return now - shard.second > limits_.KnownFor; });
        // The id goes uncounted, but the client's own time is already renewed above.
        if (known.Shards.size() >= limits_.MostShardsPerAddress) return;
    }
    known.Shards[std::string(shardId)] = now;
}

std::size_t RegistrationAdmission::InUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

void RegistrationAdmission::Release(const asio::ip::address& client) {
    std::lock_guard lock(mutex_);
    --inUse_;
    const auto held = perAddress_.find(client);
    // An entry is dropped at zero, so the map holds only clients with open connections.
    if (held != perAddress_.end() && --held->second == 0) perAddress_.erase(held);
}

// The caller holds mutex_. Each shard ages on its own: with KnownFor at 150 seconds, shards heard
// 10 and 200 seconds ago count as one.
std::size_t RegistrationAdmission::ShardsHeardLocked(const asio::ip::address& client, Clock::time_point now) const {
    const auto seen = known_.find(client);
    if (seen == known_.end() || now - seen->second.Last > limits_.KnownFor) return 0;
    return static_cast<std::size_t>(std::count_if(seen->second.Shards.begin(), seen->second.Shards.end(),
                                                  [&](const auto& shard) { return now - shard.second <= limits_.KnownFor; }));
}

std::string RegistrationAdmission::Line(Refusal why, const asio::ip::address& client, const Limits& limits) {
    switch (why) {
        case Refusal::AddressFull:
            return "[Control] Registration connection limit of " + std::to_string(limits.PerAddress) +
                   " per address reached by " + ClientOf(client).to_string() +
                   "; its new connections are closed (reported once a minute).";
        case Refusal::UnknownShareFull:
            return "[Control] Registration connections from addresses without a recent heartbeat fill their share of " +
                   std::to_string(limits.Total - limits.Total / 4) + "; the rest is kept for known shards "
                   "(reported once a minute).";
        case Refusal::AllFull:
            break;
    }
    return "[Control] Registration connection limit of " + std::to_string(limits.Total) +
           " reached; new connections are closed until others end.";
}

}  // namespace quorvel
