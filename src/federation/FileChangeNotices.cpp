#include "federation/FileChangeNotices.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/AtomicFile.h"

namespace quorvel {

FileChangeNotices::FileChangeNotices(const std::string& linkedPath) {
    // A save replaces a link's target, in the target's directory.
    const std::string path = AtomicFile::ResolveLinks(linkedPath);
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    fileName_ = std::filesystem::path(path).filename().string();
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

FileChangeNotices::~FileChangeNotices() {
    if (notices_ >= 0) ::close(notices_);
}

std::optional<uint64_t> FileChangeNotices::Count() {
    if (notices_ < 0) return std::nullopt;
    alignas(inotify_event) char buffer[4096];
    while (true) {
        ssize_t got = ::read(notices_, buffer, sizeof buffer);
        if (got > 0) {
            // Notices about the file itself, lost notices and the directory
            // going away count; its neighbours (the lock file, a save's
            // temporary file) do not.
            bool changed = false;
            for (ssize_t at = 0; at < got;) {
                const auto* notice = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((notice->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0 ||
                    (notice->len > 0 && fileName_ == notice->name))
                    changed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
            }
            if (changed) count_.fetch_add(1, std::memory_order_acq_rel);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;  // EAGAIN: nothing more
    }
    return count_.load(std::memory_order_acquire);
}

}  // namespace quorvel
