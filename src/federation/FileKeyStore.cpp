#include "federation/FileKeyStore.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/UtcTime.h"
#include "federation/KeyStoreLock.h"

namespace quorvel {

namespace {

// File system failures become KeyStoreIoError, so that they are not taken
// for a peer's broken connection.
template <typename Operation>
auto FileWork(Operation&& operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const KeyStoreIoError&) {
        throw;
    } catch (const std::system_error& e) {
        throw KeyStoreIoError(e);
    }
}

}  // namespace

FileKeyStore::FileKeyStore(std::string path) : path_(std::move(path)) {}

std::vector<FileKeyStore::Version> FileKeyStore::KnownVersions() const {
    std::lock_guard lock(versionsMutex_);
    return versions_;
}

void FileKeyStore::Remember(const AtomicFile::FileIdentity& identity, KeyStoreSnapshotPtr snapshot) {
    std::lock_guard lock(versionsMutex_);
    versions_.insert(versions_.begin(), Version{identity, std::move(snapshot)});
    if (versions_.size() > 2) versions_.pop_back();
}

KeyStoreSnapshotPtr FileKeyStore::Read() {
    std::vector<Version> known = KnownVersions();
    auto match = [](const std::vector<Version>& versions,
                    const AtomicFile::FileIdentity& identity) -> KeyStoreSnapshotPtr {
        for (const auto& version : versions) {
            if (version.Identity == identity) return version.Snapshot;
        }
        return nullptr;
    };
    // The newest known version skips the read when it is still on disk.
    std::optional<AtomicFile::FileIdentity> newest;
    if (!known.empty()) newest = known.front().Identity;
    std::optional<AtomicFile::Snapshot> file = FileWork([&] { return AtomicFile::ReadSnapshot(path_, newest); });
    // A missing file, or one holding null, is a new document each time.
    if (!file) return std::make_shared<const KeyStoreSnapshot>(FederationKeysDocument{});
    if (file->Unchanged) return known.front().Snapshot;
    if (auto older = match(known, file->Identity)) return older;

    std::lock_guard parsing(parsing_);
    if (auto racing = match(KnownVersions(), file->Identity)) return racing;
    return Parse(*file);
}

KeyStoreSnapshotPtr FileKeyStore::Parse(const AtomicFile::Snapshot& file) {
    std::optional<FederationKeysDocument> document;
    try {
        document = KeyStoreCodec::Parse(file.Content);
    } catch (const KeyStoreFormatError& e) {
        throw KeyStoreFormatError("The federation key store '" + path_ + "' cannot be read: " + e.what());
    }
    if (!document) return std::make_shared<const KeyStoreSnapshot>(FederationKeysDocument{});
    auto snapshot = std::make_shared<const KeyStoreSnapshot>(std::move(*document));
    Remember(file.Identity, snapshot);
    return snapshot;
}

bool FileKeyStore::Modify(const Change& change) {
    std::lock_guard inProcess(changes_);
    std::optional<KeyStoreLock> otherProcesses;
    FileWork([&] { otherProcesses.emplace(path_); });
    KeyStoreSnapshotPtr start = Read();
    KeyStoreEdit edit(*start);
    if (!change(edit)) return false;
    FileWork([&] { Commit(edit, *start); });
    return true;
}

// Serialises, writes and remembers the edited document as the current
// version. With the ids unchanged, only the entries the edit touched are
// serialised anew.
void FileKeyStore::Commit(KeyStoreEdit& edit, const KeyStoreSnapshot& start) {
    const bool sameIds = !edit.IdsChanged();
    const std::vector<std::size_t> touched = edit.Touched();
    FederationKeysDocument document = edit.TakeDocument();
    document.Appliance.LastUpdatedUtc = UtcClock::Now();
    auto index = sameIds ? start.SharedIndex() : KeyStoreSnapshot::BuildIndex(document);
    std::shared_ptr<const KeyStoreSnapshot::Fragments> fragments;
    std::string text;
    if (index->size() == document.Shards.size()) {
        auto built = std::make_shared<KeyStoreSnapshot::Fragments>();
        if (sameIds && start.SharedFragments()) {
            *built = *start.SharedFragments();
            for (std::size_t position : touched) {
                (*built)[position] =
                    std::make_shared<const std::string>(KeyStoreCodec::ShardText(document.Shards[position].second));
            }
        } else {
            built->reserve(document.Shards.size());
            for (const auto& [id, shard] : document.Shards) {
                built->push_back(std::make_shared<const std::string>(KeyStoreCodec::ShardText(shard)));
            }
        }
        text = KeyStoreCodec::Assemble(document, *built);
        fragments = std::move(built);
    } else {
        text = KeyStoreCodec::Serialize(document);  // repeated ids: the first place takes the last record
    }
    auto snapshot =
        std::make_shared<const KeyStoreSnapshot>(std::move(document), std::move(index), std::move(fragments));
    // Known before the rename, so that no reader parses the file we just wrote.
    AtomicFile::Write(path_, text, 0600,
                      [&](const AtomicFile::FileIdentity& identity) { Remember(identity, snapshot); });
}

bool FileKeyStore::CreateIfMissing() {
    auto missing = [this] { return FileWork([&] { return !std::filesystem::exists(std::filesystem::path(path_)); }); };
    // Checked again under the lock: another process may have made it meanwhile.
    return missing() && Modify([&](KeyStoreEdit&) { return missing(); });
}

std::size_t FileKeyStore::RemoveLeftovers() {
    std::lock_guard inProcess(changes_);
    return FileWork([&] {
        KeyStoreLock otherProcesses(path_);
        return AtomicFile::RemoveLeftoverTemporaries(path_);
    });
}

std::optional<uint64_t> FileKeyStore::ChangeCount() {
    std::call_once(noticesStarted_, [this] { notices_ = std::make_unique<FileChangeNotices>(path_); });
    return notices_->Count();
}

}  // namespace quorvel
