#pragma once

#include <mutex>
#include <string>

namespace quorvel {

// Held by every read-modify-write of a key store, from its load to its
// rename: one lock for the threads of this process and, through flock on
// "<store>.lock" (mode 0600), one for the processes that share the file (the
// server and the command line). Re-entrant within a thread. Reads need no
// lock: every save is an atomic rename.
class KeyStoreLock {
public:
    // Waits for another process to let go; throws std::system_error when the
    // lock file cannot be opened.
    explicit KeyStoreLock(const std::string& storePath);
    ~KeyStoreLock();
    KeyStoreLock(const KeyStoreLock&) = delete;
    KeyStoreLock& operator=(const KeyStoreLock&) = delete;

    static std::string LockFileFor(const std::string& storePath) { return storePath + ".lock"; }

private:
    std::unique_lock<std::recursive_mutex> inProcess_;
    std::string lockFile_;
};

}  // namespace quorvel
