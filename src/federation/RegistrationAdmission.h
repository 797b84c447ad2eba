#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/RefusalNotices.h"

namespace quorvel {

// Who may open a registration connection now. Anyone may connect without a
// credential, so each address holds only a few connections at once (that
// many for each shard heard from it lately, where several shards share a
// host), and a share of the cap is kept for the addresses whose heartbeat was
// accepted lately: a flood from many unknown addresses cannot crowd out the
// shards already known, whose heartbeats must keep arriving to stay on offer.
class RegistrationAdmission {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t Total = 0;
        std::size_t PerAddress = 0;  // 0: no cap per address
        // How long an address counts as known after its last accepted heartbeat.
        std::chrono::seconds KnownFor{150};
        // Addresses remembered as known at most; beyond it the oldest are forgotten.
        std::size_t MostKnown = 65'536;
        // Shards counted per known address at most.
        std::size_t MostShardsPerAddress = 64;
    };

    enum class Refusal {
        AddressFull,      // this address holds its share already
        UnknownShareFull, // every connection not kept for known shards is taken
        AllFull,
    };

    // One admitted connection, counted until it is destroyed.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class RegistrationAdmission;
        Ticket(RegistrationAdmission* admission, boost::asio::ip::address client)
            : admission_(admission), client_(std::move(client)) {}
        RegistrationAdmission* admission_;
        boost::asio::ip::address client_;
    };

    struct Outcome {
        std::optional<Ticket> Admitted;
        Refusal Why = Refusal::AllFull;  // when not admitted
        // The first refusal of this kind for this address within the minute: worth a line.
        bool Report = false;
    };

    explicit RegistrationAdmission(Limits limits) : limits_(limits) {}
    RegistrationAdmission(const RegistrationAdmission&) = delete;
    RegistrationAdmission& operator=(const RegistrationAdmission&) = delete;

    Outcome TryAdmit(const boost::asio::ip::address& address, Clock::time_point now = Clock::now());
    // An accepted heartbeat of `shardId` came from `address`.
    void NoteAccepted(const boost::asio::ip::address& address, std::string_view shardId,
                      Clock::time_point now = Clock::now());

    std::size_t InUse() const;
    std::size_t ReservedForKnown() const { return limits_.Total / 4; }
    const Limits& Settings() const { return limits_; }

    // The refusal's console line.
    static std::string Line(Refusal why, const boost::asio::ip::address& client, const Limits& limits);

private:
    void Release(const boost::asio::ip::address& client);
    // The shards heard from `client` within KnownFor; 0: an unknown address.
    std::size_t ShardsHeardLocked(const boost::asio::ip::address& client, Clock::time_point now) const;

    const Limits limits_;
    mutable std::mutex mutex_;
    std::size_t inUse_ = 0;
    std::unordered_map<boost::asio::ip::address, std::size_t> perAddress_;
    struct Known {
        Clock::time_point Last;
        std::unordered_map<std::string, Clock::time_point> Shards;  // by id, as the key store spells it
    };
    std::unordered_map<boost::asio::ip::address, Known> known_;
    // Bounded like the lines they stand for.
    RefusalNotices notices_{256};
};

}  // namespace quorvel
