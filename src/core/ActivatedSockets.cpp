/*
 * Collects listening sockets inherited from the service manager and hands them out one at a time.
 * FromEnvironment records each descriptor with its name and the port the kernel reports; Take
 * matches on both and removes the entry, which passes ownership to the caller. Entries still in
 * the list are closed by the destructor. The mutex guards the list while Take searches it and
 * while it is moved from.
 */
#include "core/ActivatedSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/Text.h"

namespace quorvel {

namespace {

// The local port of a listening TCP socket; 0 for anything else.
uint16_t ListeningPort(int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    // The flag is set only after listen, so a connected or datagram socket gives 0, as does a
    // descriptor that is no socket, where the call itself fails.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) return 0;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// Empty fields are kept so that positions stay in step with the descriptors: "web::client" gives
// "web", "" and "client". An unset variable gives no names at all.
std::vector<std::string> SplitNames(const std::optional<std::string>& names) {
    std::vector<std::string> parts;
    if (!names) return parts;
    std::string::size_type start = 0;
    while (true) {
        const auto colon = names->find(':', start);
        parts.push_back(names->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

}  // namespace

ActivatedSockets ActivatedSockets::FromEnvironment(const Environment& environment, int firstFd) {
    ActivatedSockets result;
    const auto pid = Text::TryParseInt32(environment.Get("LISTEN_PID").value_or(""));
    // Environment variables pass to child processes, so another PID means that these descriptor
    // numbers were meant for someone else and must not be touched.
    if (!pid || *pid != ::getpid()) return result;
    const auto count = Text::TryParseInt32(environment.Get("LISTEN_FDS").value_or(""));
    if (!count || *count <= 0) return result;
    const std::vector<std::string> names = SplitNames(environment.Get("LISTEN_FDNAMES"));
    for (int i = 0; i < *count; ++i) {
        const int fd = firstFd + i;
        // Not inherited by anything this process might start.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // With a count of 2 and the names "web", descriptor 3 is "web" and 4 is "unknown", which
        // Take then matches by port alone. Sockets with port 0 are kept too, so that the
        // destructor closes them.
        result.sockets_.push_back(
            Socket{fd, i < static_cast<int>(names.size()) ? names[i] : std::string("unknown"), ListeningPort(fd)});
    }
    return result;
}

ActivatedSockets::~ActivatedSockets() {
    for (const Socket& socket : sockets_) ::close(socket.Fd);
}

// Only the source needs its lock, since no other thread can know the new object yet. Emptying the
// source keeps its destructor from closing descriptors that now belong here.
ActivatedSockets::ActivatedSockets(ActivatedSockets&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    sockets_ = std::move(other.sockets_);
    other.sockets_.clear();
}

bool ActivatedSockets::IsListenerName(std::string_view name) {
    return name == ClientName || name == RegistrationName || name == WebName;
}

std::optional<int> ActivatedSockets::Take(std::string_view name, uint16_t port) {
    std::lock_guard lock(mutex_);
    auto fits = [&](const Socket& s) {
        return s.Port != 0 && s.Port == port && (s.Name == name || !IsListenerName(s.Name));
    };
    auto match = std::find_if(sockets_.begin(), sockets_.end(), fits);
    if (match == sockets_.end()) {
        // Reached only when nothing fits. If "web" was passed on 8080, asking for "web" on 9090
        // throws here, but asking again for 8080 after it was taken finds no entry and gives none.
        auto named = std::find_if(sockets_.begin(), sockets_.end(), [&](const Socket& s) { return s.Name == name; });
        if (named != sockets_.end()) {
            throw Mismatch("the socket passed as '" + std::string(name) + "' listens on port " +
                           std::to_string(named->Port) + ", not on " + std::to_string(port));
        }
        return std::nullopt;
    }
    const int fd = match->Fd;
    sockets_.erase(match);
    return fd;
}

}  // namespace quorvel
