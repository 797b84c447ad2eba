/*
 * Turns a raw request path into a file below one resolved root directory and reads it whole into
 * memory. Find drives the steps: the path is decoded and screened, the extension must have a known
 * type, and then a single openat2 call opens a path without symbolic links. If that call meets a
 * link or cannot be used, a slower route resolves the path and compares it with the root before
 * opening. The root is the sole state, set once in the constructor.
 */
#include "web/StaticFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/Text.h"
#include "web/HttpText.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Doubles as the list of what may be served, since Find gives no file for an extension missing
// here. The array size is part of the type, so it must change along with the entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> ContentTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain"},
    {".xml", "text/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".zip", "application/zip"},
}};

// Reads a whole regular file from an open descriptor (which it closes);
// none when it is not a regular file or cannot be read.
std::optional<std::string> ReadRegularFile(int fd) {
    // Closes the descriptor on every way out, including an exception from allocating the content.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Checks the open descriptor, not a path, so the file examined is the one read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string content(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    // One read may return less than asked, and a signal may interrupt it. If a file of 1000 bytes
    // shrinks to 600 after fstat, the loop stops at end of file and the resize drops the unfilled
    // 400.
    while (done < content.size()) {
        ssize_t n = ::read(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    content.resize(done);
    return content;
}

std::optional<std::string> ReadRegularFile(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOFOLLOW fails if the
    // last component is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    return ReadRegularFile(fd);
}

enum class Opened { File, NotFound, HasSymbolicLink };

// The usual case in one system call: no symbolic link anywhere on the path
// (the root is resolved already), so the path is the file.
Opened OpenWithoutLinks(const fs::path& path, int& fd) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long result = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (result >= 0) {
        fd = static_cast<int>(result);
        return Opened::File;
    }
    // ELOOP reports a link. ENOSYS (no openat2 in the kernel) and EPERM (as from a system call
    // filter) say nothing about links, but take the same value so that Find falls back to
    // resolving the path itself.
    return errno == ELOOP || errno == ENOSYS || errno == EPERM ? Opened::HasSymbolicLink : Opened::NotFound;
}

}  // namespace

// Throws when the root does not exist. The result holds no symbolic links, which OpenWithoutLinks
// relies on, as it rejects a link anywhere in the full path.
StaticFiles::StaticFiles(const fs::path& root) : root_(fs::canonical(fs::absolute(root))) {}

std::optional<std::string_view> StaticFiles::ContentTypeOf(std::string_view fileName) {
    auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view extension = fileName.substr(dot);
    for (const auto& [known, type] : ContentTypes) {
        if (Text::EqualsIgnoreCase(known, extension)) return type;
    }
    return std::nullopt;
}

std::optional<fs::path> StaticFiles::MapPath(std::string_view rawPath) const {
    if (!rawPath.starts_with('/')) return std::nullopt;
    rawPath.remove_prefix(1);
    if (rawPath.empty()) return std::nullopt;  // no default document
    fs::path relative;
    // Splits at raw slashes before decoding, so an encoded slash never acts as a split point.
    // "/css/site.css" yields css and site.css; "/css/" leaves an empty last segment and is
    // refused.
    while (true) {
        auto slash = rawPath.find('/');
        auto segment = HttpText::PercentDecode(rawPath.substr(0, slash), PercentPolicy::PathSegment);
        // Empty segments, ".", ".." and hidden names alike.
        if (!segment || segment->empty() || segment->front() == '.') return std::nullopt;
        relative /= *segment;
        if (slash == std::string_view::npos) break;
        rawPath.remove_prefix(slash + 1);
    }
    return relative;
}

std::optional<StaticFiles::File> StaticFiles::Find(std::string_view rawPath) const {
    auto relative = MapPath(rawPath);
    if (!relative) return std::nullopt;
    auto type = ContentTypeOf(relative->filename().string());
    if (!type) return std::nullopt;
    int fd = -1;
    switch (OpenWithoutLinks(root_ / *relative, fd)) {
        case Opened::File: {
            auto content = ReadRegularFile(fd);
            if (!content) return std::nullopt;
            return File{std::string(*type), std::move(*content)};
        }
        case Opened::NotFound:
            return std::nullopt;
        case Opened::HasSymbolicLink:
            break;
    }
    std::error_code error;
    fs::path resolved = fs::canonical(root_ / *relative, error);
    if (error) return std::nullopt;
    // The resolved file must still lie below the root, with no hidden name on
    // the way: a symbolic link may point anywhere.
    auto [rootEnd, resolvedIt] = std::mismatch(root_.begin(), root_.end(), resolved.begin(), resolved.end());
    // Compares whole components, not text: with root /srv/www, /srv/www2/a.html differs at www2
    // and is refused. A path that ends where the root ends is the root itself.
    if (rootEnd != root_.end() || resolvedIt == resolved.end()) return std::nullopt;
    for (auto it = resolvedIt; it != resolved.end(); ++it) {
        if (it->string().starts_with('.')) return std::nullopt;
    }
    // The link's target needs a known extension too, but the type sent is that of the requested
    // name: a.txt linked to b.html goes out as text/plain.
    if (!ContentTypeOf(resolved.filename().string())) return std::nullopt;
    auto content = ReadRegularFile(resolved);
    if (!content) return std::nullopt;
    return File{std::string(*type), std::move(*content)};
}

}  // namespace quorvel
