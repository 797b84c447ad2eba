#include "web/ShardListCache.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/Json.h"
#include "federation/FederationKeyManager.h"
#include "web/ApiRecords.h"
#include "web/ShardEndpoints.h"

namespace quorvel {

ShardListCache::ShardListCache(std::string path) : path_(std::move(path)) {
    const std::filesystem::path directory = std::filesystem::path(path_).parent_path();
    fileName_ = std::filesystem::path(path_).filename().string();
    const std::string watched = directory.empty() ? std::string(".") : directory.string();
    notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notices_ < 0) return;
    // Every kind of change to any entry of the directory, and to the directory itself.
    const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                          IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(notices_, watched.c_str(), mask) < 0) {
        ::close(notices_);
        notices_ = -1;
    }
}

ShardListCache::~ShardListCache() {
    if (notices_ >= 0) ::close(notices_);
}

void ShardListCache::DrainNotices() {
    alignas(inotify_event) char buffer[4096];
    while (true) {
        ssize_t got = ::read(notices_, buffer, sizeof buffer);
        if (got > 0) {
            // Notices about the store itself, lost notices and the directory
            // going away make the answer stale; its neighbours (the lock file,
            // a save's temporary file) do not.
            bool stale = false;
            for (ssize_t at = 0; at < got;) {
                const auto* notice = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((notice->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0 ||
                    (notice->len > 0 && fileName_ == notice->name))
                    stale = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
            }
            if (stale) generation_.fetch_add(1, std::memory_order_acq_rel);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing more
    }
}

std::shared_ptr<const std::string> ShardListCache::TryCurrent() {
    if (notices_ < 0) return nullptr;
    DrainNotices();
    const uint64_t now = generation_.load(std::memory_order_acquire);
    std::lock_guard lock(mutex_);
    if (body_ && cachedGeneration_ == now) return body_;
    return nullptr;
}

std::shared_ptr<const std::string> ShardListCache::Load() {
    // The generation before reading: a change during the load leaves the
    // answer stale for the next request.
    if (notices_ >= 0) DrainNotices();
    const uint64_t before = generation_.load(std::memory_order_acquire);
    auto body = std::make_shared<const std::string>(
        Json::WriteCompact(ToJsonArray(ShardEndpoints::ListShards(FederationKeyManager::Load(path_)))));
    if (notices_ >= 0) {
        std::lock_guard lock(mutex_);
        cachedGeneration_ = before;
        body_ = body;
    }
    return body;
}

}  // namespace quorvel
