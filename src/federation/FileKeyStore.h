#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/AtomicFile.h"
#include "federation/FileChangeNotices.h"
#include "federation/KeyStore.h"

namespace quorvel {

// The key store as one JSON file, read afresh whenever it changed on disk and
// rewritten whole, atomically, by every change. The parsed version is kept
// and reused only while the file is still the one last read or written (same
// device, inode, size and modification time), so an edit by hand or by
// another process is seen at the next read. Changes hold this store's own
// lock and the file's KeyStoreLock from their read to their rename.
class FileKeyStore final : public KeyStore {
public:
    explicit FileKeyStore(std::string path);

    KeyStoreSnapshotPtr Read() override;
    bool Modify(const Change& change) override;
    bool CreateIfMissing() override;
    std::size_t RemoveLeftovers() override;
    std::optional<uint64_t> ChangeCount() override;
    const std::string& Location() const override { return path_; }

private:
    struct Version {
        AtomicFile::FileIdentity Identity;
        KeyStoreSnapshotPtr Snapshot;
    };

    std::vector<Version> KnownVersions() const;
    void Remember(const AtomicFile::FileIdentity& identity, KeyStoreSnapshotPtr snapshot);
    KeyStoreSnapshotPtr Parse(const AtomicFile::Snapshot& file);
    void Commit(KeyStoreEdit& edit, const KeyStoreSnapshot& start);

    const std::string path_;
    // One change at a time in this process; the lock file keeps out the others.
    std::mutex changes_;
    // The newest version this store read or wrote, and the one before it,
    // which readers still find on disk until the newest one's rename.
    mutable std::mutex versionsMutex_;
    std::vector<Version> versions_;
    // Held while parsing, so that readers racing a changed file parse it once.
    std::mutex parsing_;
    std::once_flag noticesStarted_;
    std::unique_ptr<FileChangeNotices> notices_;
};

}  // namespace quorvel
