#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorvel::AtomicFile {

// What tells one version of a file from another: every Write is a rename,
// so a changed file has a new inode, and an edit in place a new size or time.
struct FileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    int64_t ModifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Replaces the file at `path` with `content` so that readers, also in other
// processes, see either the whole old or the whole new file: the text goes to
// a temporary file in the same directory, is flushed to disk, and is renamed
// over the old one. A symbolic link is followed; the file it names is replaced. An existing file's mode is kept; a new file gets
// `modeForNewFile`. On any failure the old file is untouched and a
// std::system_error is thrown. `beforeReplace`, when given, learns the new
// file's identity once its content is on disk, just before the rename makes
// it visible, so that a cache can know the version before any reader sees it.
using ReplaceHook = std::function<void(const FileIdentity&)>;
void Write(const std::string& path, std::string_view content, mode_t modeForNewFile = 0600,
           const ReplaceHook& beforeReplace = {});

// The file a path names once symbolic links are followed (a link may point
// nowhere yet): where Write replaces the file, so that a link, say to a
// secrets volume, stays a link and its target gets the new content.
std::string ResolveLinks(const std::string& path);

// Whole file as bytes; none when it does not exist. Other errors throw.
std::optional<std::string> Read(const std::string& path);

// The file's identity and, unless it equals `known`, its whole content, both
// through one descriptor so that they belong together; none when it does not exist.
struct Snapshot {
    FileIdentity Identity;
    bool Unchanged = false;  // equal to `known`: Content was not read
    std::string Content;
};
std::optional<Snapshot> ReadSnapshot(const std::string& path, const std::optional<FileIdentity>& known = {});

// Whether `fileName` (a name in the directory of `path`) is a temporary file
// that Write makes for `path`.
bool IsTemporaryNameFor(const std::string& path, std::string_view fileName);
// Removes the temporary files Write left for `path` when its process died
// mid-save. Only call it while no writer of `path` can be running. Returns
// how many were removed.
std::size_t RemoveLeftoverTemporaries(const std::string& path);

}  // namespace quorvel::AtomicFile
