#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// What a session is checked against on every request: its account as it is now.
struct SessionAccount {
    int64_t Id = 0;
    std::string Role;
    bool Enabled = true;
    std::string SecurityStamp;
};

// Where the web host looks up the accounts its sessions belong to.
class ISessionAccounts {
public:
    virtual ~ISessionAccounts() = default;

    // The account of exactly that name; none when there is none. Never blocks
    // the calling thread for long.
    virtual boost::asio::awaitable<std::optional<SessionAccount>> FindAsync(const std::string& username) const = 0;
    // Gives the account a new security stamp: every session of it ends.
    virtual boost::asio::awaitable<void> EndAllSessionsAsync(int64_t id) const = 0;
};

}  // namespace quorvel
