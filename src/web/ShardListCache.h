#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel {

// The answer of GET /api/shards as JSON text, made again only after the key
// store file may have changed. The kernel reports every change in the file's
// directory (inotify: a save's rename, a hand edit, another process's
// change) before the change call returns, so a request that comes after a
// change always sees it, while a dashboard that polls costs one non-blocking
// read instead of parsing the whole store. Where inotify is not available,
// every request loads the store.
class ShardListCache {
public:
    explicit ShardListCache(std::string path);
    ~ShardListCache();
    ShardListCache(const ShardListCache&) = delete;
    ShardListCache& operator=(const ShardListCache&) = delete;

    // The answer when it is known to be current; never blocks (one
    // non-blocking read of the change notices), so I/O threads may call it.
    std::shared_ptr<const std::string> TryCurrent();
    // Loads the store and makes the answer: blocking, for the pool.
    std::shared_ptr<const std::string> Load();

private:
    void DrainNotices();

    const std::string path_;
    std::string fileName_;  // the store's name in its directory
    int notices_ = -1;  // inotify descriptor; -1: none, every request loads
    std::atomic<uint64_t> generation_{0};
    std::mutex mutex_;
    uint64_t cachedGeneration_ = 0;
    std::shared_ptr<const std::string> body_;
};

}  // namespace quorvel
