#include "federation/KeyStoreLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>

namespace quorvel {

namespace {

std::recursive_mutex& ProcessLock() {
    static std::recursive_mutex lock;
    return lock;
}

struct Held {
    int Fd = -1;
    int Depth = 0;
};

// Guarded by ProcessLock.
std::unordered_map<std::string, Held>& HeldLocks() {
    static std::unordered_map<std::string, Held> held;
    return held;
}

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

int AcquireFileLock(const std::string& lockFile) {
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) ThrowErrno(errno, "Cannot open the key store lock '" + lockFile + "'");
    // Blocking, not polling: a poller almost never wins against a server
    // that saves heartbeats back to back.
    while (::flock(fd, LOCK_EX) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        ::close(fd);
        ThrowErrno(error, "Cannot lock the key store lock '" + lockFile + "'");
    }
    return fd;
}

}  // namespace

KeyStoreLock::KeyStoreLock(const std::string& storePath)
    : inProcess_(ProcessLock()), lockFile_(LockFileFor(storePath)) {
    Held& held = HeldLocks()[lockFile_];
    if (held.Depth == 0) {
        try {
            held.Fd = AcquireFileLock(lockFile_);
        } catch (...) {
            HeldLocks().erase(lockFile_);
            throw;
        }
    }
    ++held.Depth;
}

KeyStoreLock::~KeyStoreLock() {
    auto it = HeldLocks().find(lockFile_);
    if (--it->second.Depth > 0) return;
    // Closing the descriptor releases the flock.
    ::close(it->second.Fd);
    HeldLocks().erase(it);
}

}  // namespace quorvel
