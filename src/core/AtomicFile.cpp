/*
 * Replaces files whole by way of a temporary sibling and a rename, and reads them back, skipping
 * the content when the caller already knows that version. Write removes its temporary when a step
 * fails, but a process that dies midway cannot, so RemoveLeftoverTemporaries finds such files by
 * their names. The name Write builds and the pattern IsTemporaryNameFor accepts must therefore
 * change together. Identities come from one function for writer and reader alike, so the one given
 * to the hook can be compared with a later snapshot's.
 */
#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // Unlike the destructor, this reports a failed close, which can be the first sign of a write
    // error. The member is cleared beforehand so that the destructor does not close the same
    // number again, which might by then belong to another file.
    void Close(const std::string& path) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) ThrowErrno("Cannot close '" + path + "'");
    }

private:
    int fd_;
};

// A write may take only part of the bytes, so the rest is offered again until none is left; one
// interrupted by a signal before it wrote anything is simply repeated.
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

// The rename is a change to the directory, so it is the directory that has to be flushed for the
// new name to survive a crash. A bare file name has no parent path and means the current
// directory.
void SyncDirectoryOf(const std::filesystem::path& file) {
    auto dir = file.parent_path();
    FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0) ::fsync(fd.Get());  // best effort: the rename itself already happened
}


constexpr std::string_view TemporarySuffix = ".tmp";
constexpr size_t TemporaryRandomDigits = 12;

FileIdentity IdentityOf(const struct stat& status) {
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    return FileIdentity{status.st_dev, status.st_ino, status.st_size,
                        static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace

std::string ResolveLinks(const std::string& path) {
    std::filesystem::path current(path);
    // The bound ends a circle of links, which comes out as ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        // A path that does not exist is no link either, so it is returned as it stands and Write
        // can create it.
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error))) return current.string();
        const std::filesystem::path target = std::filesystem::read_symlink(current, error);
        if (error) throw std::system_error(error, "Cannot read the link '" + current.string() + "'");
        // A relative target counts from the link's own directory: "/etc/a" pointing to "b/c" leads
        // to "/etc/b/c".
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    throw std::system_error(ELOOP, std::generic_category(), "Cannot follow the links of '" + path + "'");
}

void Write(const std::string& path, std::string_view content, mode_t modeForNewFile,
           const ReplaceHook& beforeReplace) {
    std::filesystem::path target(ResolveLinks(path));
    mode_t mode = modeForNewFile;
    struct stat existing {};
    // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the
    // file type.
    if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    std::filesystem::path temp = target;
    temp += "." + Text::ToLowerInvariant(Random::HexUpper(TemporaryRandomDigits / 2)) + std::string(TemporarySuffix);
    // O_EXCL refuses a name that already exists, so another writer's temporary is never
    // overwritten. The file starts as 0600 so that nobody else can open it before it has its final
    // mode.
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Get() < 0) ThrowErrno("Cannot create '" + temp.string() + "'");
    try {
        WriteAllBytes(fd.Get(), content, temp.string());
        // Set through fchmod because the process's umask would cut down a mode given to open.
        if (::fchmod(fd.Get(), mode) != 0) ThrowErrno("Cannot set the mode of '" + temp.string() + "'");
        // Must come before the rename, or a crash could leave the new name in place with its
        // content lost.
        if (::fsync(fd.Get()) != 0) ThrowErrno("Cannot flush '" + temp.string() + "'");
        if (beforeReplace) {
            struct stat status {};
            if (::fstat(fd.Get(), &status) != 0) ThrowErrno("Cannot inspect '" + temp.string() + "'");
            // The identity is taken after the last write, which settles size and time, and the
            // rename alters neither these nor the inode. If the hook throws, the temporary is
            // removed and the old file stays.
            beforeReplace(IdentityOf(status));
        }
        fd.Close(temp.string());
        if (::rename(temp.c_str(), target.c_str()) != 0) ThrowErrno("Cannot replace '" + path + "'");
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    SyncDirectoryOf(target);
}

namespace {

void ReadAll(int fd, std::string& content, const std::string& path) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("Cannot read '" + path + "'");
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

std::optional<Snapshot> ReadSnapshot(const std::string& path, const std::optional<FileIdentity>& known) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        ThrowErrno("Cannot open '" + path + "'");
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0) ThrowErrno("Cannot inspect '" + path + "'");
    Snapshot snapshot;
    snapshot.Identity = IdentityOf(status);
    // A match saves reading the content; the caller goes on with the copy it holds.
    if (known && *known == snapshot.Identity) {
        snapshot.Unchanged = true;
        return snapshot;
    }
    // The size only saves reallocations; ReadAll goes on to the end of the file, whatever its
    // length by then.
    snapshot.Content.reserve(static_cast<size_t>(status.st_size));
    ReadAll(fd.Get(), snapshot.Content, path);
    return snapshot;
}

bool IsTemporaryNameFor(const std::string& path, std::string_view fileName) {
    const std::string base = std::filesystem::path(path).filename().string();
    // For "keys.json" a match has 9 + 1 + 12 + 4 = 26 characters, as in
    // "keys.json.0a1b2c3d4e5f.tmp". Checking the length first keeps the index and the substr below
    // within the name.
    if (fileName.size() != base.size() + 1 + TemporaryRandomDigits + TemporarySuffix.size()) return false;
    if (!fileName.starts_with(base) || fileName[base.size()] != '.' || !fileName.ends_with(TemporarySuffix)) {
        return false;
    }
    const std::string_view digits = fileName.substr(base.size() + 1, TemporaryRandomDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t RemoveLeftoverTemporaries(const std::string& linkedPath) {
    // Write puts its temporaries beside the file a link leads to, not beside the link, so the
    // search has to start there too.
    const std::string path = ResolveLinks(linkedPath);
    std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) directory = ".";
    std::size_t removed = 0;
    std::error_code error;
    // A directory that cannot be opened yields no entries, and the result is 0.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (!IsTemporaryNameFor(path, name)) continue;
        std::error_code ignored;
        if (entry.is_regular_file(ignored) && std::filesystem::remove(entry.path(), ignored)) ++removed;
    }
    return removed;
}

// An empty file gives an empty string, so callers can tell it from a missing one.
std::optional<std::string> Read(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        ThrowErrno("Cannot open '" + path + "'");
    }
    std::string content;
    ReadAll(fd.Get(), content, path);
    return content;
}

}  // namespace quorvel::AtomicFile
