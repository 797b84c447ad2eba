#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/Random.h"
#include "core/Text.h"

namespace quorvel::AtomicFile {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    void Close(const std::string& path) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) ThrowErrno("Cannot close '" + path + "'");
    }

private:
    int fd_;
};

void WriteAllBytes(int fd, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("Cannot write '" + path + "'");
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
}

void SyncDirectoryOf(const std::filesystem::path& file) {
    auto dir = file.parent_path();
    FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0) ::fsync(fd.Get());  // best effort: the rename itself already happened
}

}  // namespace

void Write(const std::string& path, std::string_view content, mode_t modeForNewFile) {
    std::filesystem::path target(path);
    mode_t mode = modeForNewFile;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    std::filesystem::path temp = target;
    temp += "." + Text::ToLowerInvariant(Random::HexUpper(6)) + ".tmp";
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Get() < 0) ThrowErrno("Cannot create '" + temp.string() + "'");
    try {
        WriteAllBytes(fd.Get(), content, temp.string());
        if (::fchmod(fd.Get(), mode) != 0) ThrowErrno("Cannot set the mode of '" + temp.string() + "'");
        if (::fsync(fd.Get()) != 0) ThrowErrno("Cannot flush '" + temp.string() + "'");
        fd.Close(temp.string());
        if (::rename(temp.c_str(), target.c_str()) != 0) ThrowErrno("Cannot replace '" + path + "'");
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    SyncDirectoryOf(target);
}

std::optional<std::string> Read(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        ThrowErrno("Cannot open '" + path + "'");
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("Cannot read '" + path + "'");
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

}  // namespace quorvel::AtomicFile
