#include "web/ShardListCache.h"

#include "core/Json.h"
#include "federation/KeyStore.h"
#include "web/ApiRecords.h"
#include "web/ShardEndpoints.h"

namespace quorvel {

ShardListCache::ShardListCache(KeyStore& keys) : keys_(keys) {
    // Counting starts here, before the first answer is made.
    keys_.ChangeCount();
}

std::shared_ptr<const std::string> ShardListCache::TryCurrent() {
    const std::optional<uint64_t> now = keys_.ChangeCount();
    if (!now) return nullptr;
    std::lock_guard lock(mutex_);
    if (body_ && cachedCount_ == *now) return body_;
    return nullptr;
}

std::shared_ptr<const std::string> ShardListCache::Load() {
    // The count before reading: a change during the read leaves the answer
    // stale for the next request.
    const std::optional<uint64_t> before = keys_.ChangeCount();
    auto body = std::make_shared<const std::string>(
        Json::WriteCompact(ToJsonArray(ShardEndpoints::ListShards(keys_.Read()->Document()))));
    if (before) {
        std::lock_guard lock(mutex_);
        cachedCount_ = *before;
        body_ = body;
    }
    return body;
}

}  // namespace quorvel
