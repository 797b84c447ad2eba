#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Environment.h"

namespace quorvel {

// Listening sockets handed over by the service manager, by systemd's socket
// activation protocol: LISTEN_PID names this process, LISTEN_FDS counts the
// descriptors from 3 on, LISTEN_FDNAMES names them (colon-separated). They
// outlive the process, so connections wait in their backlog across a restart.
class ActivatedSockets {
public:
    // The names that give a socket to one listener.
    static constexpr std::string_view ClientName = "client";
    static constexpr std::string_view RegistrationName = "registration";
    static constexpr std::string_view WebName = "web";

    // A socket passed as one listener's whose port is not that listener's.
    class Mismatch : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    ActivatedSockets() = default;
    // None unless the variables name this process; `firstFd` is 3 but in tests.
    static ActivatedSockets FromEnvironment(const Environment& environment, int firstFd = 3);
    // Closes the sockets no listener took.
    ~ActivatedSockets();
    ActivatedSockets(ActivatedSockets&& other) noexcept;
    ActivatedSockets& operator=(ActivatedSockets&&) = delete;
    ActivatedSockets(const ActivatedSockets&) = delete;
    ActivatedSockets& operator=(const ActivatedSockets&) = delete;

    // The socket for the listener called `name` on `port`: one passed under
    // that name, or under a name of no listener (systemd names every socket
    // of one unit alike) on that port. The caller owns it. None: the
    // listener binds its own. Throws Mismatch when a socket under `name`
    // listens on another port only.
    std::optional<int> Take(std::string_view name, uint16_t port);

private:
    struct Socket {
        int Fd;
        std::string Name;
        uint16_t Port;  // 0: not a TCP listening socket
    };

    static bool IsListenerName(std::string_view name);

    std::mutex mutex_;
    std::vector<Socket> sockets_;
};

}  // namespace quorvel
