#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "core/ClientAddressCounts.h"

namespace quorvel {

// How many connections of one listener each client address holds at once
// (see ClientAddressCounts for what a client is), checked at accept so that
// one address cannot hold the connections everyone else needs. A limit of 0
// counts nothing.
class AddressAdmission {
public:
    // Held for as long as the admitted connection is open.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : counts_(other.counts_), address_(other.address_) { other.counts_ = nullptr; }
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                Release();
                counts_ = other.counts_;
                address_ = other.address_;
                other.counts_ = nullptr;
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { Release(); }

    private:
        friend class AddressAdmission;
        Ticket(ClientAddressCounts* counts, const boost::asio::ip::address& address)
            : counts_(counts), address_(address) {}
        void Release() noexcept {
            if (counts_) counts_->Remove(address_);
            counts_ = nullptr;
        }
        ClientAddressCounts* counts_ = nullptr;
        boost::asio::ip::address address_;
    };

    explicit AddressAdmission(std::size_t limitPerClient)
        : counts_(limitPerClient > 0 ? std::make_unique<ClientAddressCounts>(limitPerClient) : nullptr) {}

    // A ticket unless the client holds the limit already.
    std::optional<Ticket> TryAdmit(const boost::asio::ip::address& address) {
        if (!counts_) return Ticket();
        if (counts_->TryAdd(address) != ClientAddressCounts::Outcome::Added) return std::nullopt;
        return Ticket(counts_.get(), address);
    }
    // 0: no limit.
    std::size_t Limit() const { return counts_ ? counts_->Limit() : 0; }

private:
    std::unique_ptr<ClientAddressCounts> counts_;
};

}  // namespace quorvel
