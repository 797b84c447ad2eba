#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorvel::AtomicFile {

// Replaces the file at `path` with `content` so that readers, also in other
// processes, see either the whole old or the whole new file: the text goes to
// a temporary file in the same directory, is flushed to disk, and is renamed
// over the old one. An existing file's mode is kept; a new file gets
// `modeForNewFile`. On any failure the old file is untouched and a
// std::system_error is thrown.
void Write(const std::string& path, std::string_view content, mode_t modeForNewFile = 0600);

// Whole file as bytes; none when it does not exist. Other errors throw.
std::optional<std::string> Read(const std::string& path);

}  // namespace quorvel::AtomicFile
