#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel {

class KeyStore;

// The answer of GET /api/shards as JSON text, made again only after the key
// store may have changed. The store counts its changes as they happen (for a
// file, the kernel reports a save's rename, a hand edit or another process's
// change before the change call returns), so a request that comes after a
// change always sees it, while a dashboard that polls costs one non-blocking
// look instead of parsing the whole store. Where the store cannot count,
// every request reads it.
class ShardListCache {
public:
    explicit ShardListCache(KeyStore& keys);
    ShardListCache(const ShardListCache&) = delete;
    ShardListCache& operator=(const ShardListCache&) = delete;

    // The answer when it is known to be current; never blocks, so I/O
    // threads may call it.
    std::shared_ptr<const std::string> TryCurrent();
    // Reads the store and makes the answer: blocking, for the pool.
    std::shared_ptr<const std::string> Load();

private:
    KeyStore& keys_;
    std::mutex mutex_;
    uint64_t cachedCount_ = 0;
    std::shared_ptr<const std::string> body_;
};

}  // namespace quorvel
