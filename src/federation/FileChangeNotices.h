#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// Counts the changes of one file as the kernel reports them (inotify on its
// directory: a save's rename, an edit in place, another process's change),
// before the changing call returns. Reading the count never blocks.
class FileChangeNotices {
public:
    explicit FileChangeNotices(const std::string& path);
    ~FileChangeNotices();
    FileChangeNotices(const FileChangeNotices&) = delete;
    FileChangeNotices& operator=(const FileChangeNotices&) = delete;

    // Grows with every change seen since construction; none where inotify is
    // not available.
    std::optional<uint64_t> Count();

private:
    std::string fileName_;  // the file's name in its directory
    int notices_ = -1;
    std::atomic<uint64_t> count_{0};
};

}  // namespace quorvel
