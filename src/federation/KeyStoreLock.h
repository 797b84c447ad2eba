#pragma once

#include <string>

namespace quorvel {

// The lock that processes sharing a key store file (the server and the
// command line) take around every change: flock on "<store>.lock" (mode
// 0600). It is per open file, so two holders in one process exclude each
// other too; a store serialises its own threads before taking it.
class KeyStoreLock {
public:
    // Waits for another holder to let go; throws std::system_error when the
    // lock file cannot be opened or locked.
    explicit KeyStoreLock(const std::string& storePath);
    ~KeyStoreLock();
    KeyStoreLock(const KeyStoreLock&) = delete;
    KeyStoreLock& operator=(const KeyStoreLock&) = delete;

    static std::string LockFileFor(const std::string& storePath) { return storePath + ".lock"; }

private:
    int fd_ = -1;
};

}  // namespace quorvel
