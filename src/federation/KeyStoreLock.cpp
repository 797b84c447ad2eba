#include "federation/KeyStoreLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorvel {

namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

KeyStoreLock::KeyStoreLock(const std::string& storePath) {
    const std::string lockFile = LockFileFor(storePath);
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) ThrowErrno(errno, "Cannot open the key store lock '" + lockFile + "'");
    // Blocking, not polling: a poller almost never wins against a server
    // that saves heartbeats back to back.
    while (::flock(fd_, LOCK_EX) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        ::close(fd_);
        ThrowErrno(error, "Cannot lock the key store lock '" + lockFile + "'");
    }
}

KeyStoreLock::~KeyStoreLock() {
    // Closing the descriptor releases the flock.
    ::close(fd_);
}

}  // namespace quorvel
