/*
 * Keeps one secret as the content of a file at a fixed path.
 */
#include "core/FileSecretSlot.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/AtomicFile.h"

namespace quorvel {

std::optional<std::string> FileSecretSlot::Read() const { return AtomicFile::Read(path_); }

std::string FileSecretSlot::CreateIfAbsent(const std::string& candidate) const {
    // A secret already stored wins over the candidate, so callers must go on with the returned
    // value.
    if (auto existing = Read()) return *existing;
    AtomicFile::Write(path_, candidate, 0600);
    return candidate;
}

void FileSecretSlot::Remove() const {
    // A file that is already gone counts as removed.
    if (std::remove(path_.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "Cannot delete '" + path_ + "'");
    }
}

}  // namespace quorvel
