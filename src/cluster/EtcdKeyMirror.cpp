/*
 * Folds single changes and whole reads into one map in which the higher revision wins for each
 * key, and counts the keys that still have text.
 */
#include "cluster/EtcdKeyMirror.h"

#include <set>
#include <string_view>

namespace quorvel {

bool EtcdKeyMirror::Apply(const std::string& key, int64_t modRevision, std::optional<std::string> text) {
    auto [entry, added] = entries_.try_emplace(key);
    Entry& held = entry->second;
    // An equal revision is refused too, so the watch's echo of a commit already applied reports no
    // change.
    if (!added && modRevision <= held.ModRevision) return false;
    if (held.Text && !text) --liveKeys_;
    if (!held.Text && text) ++liveKeys_;
    const bool changed = added ? text.has_value() : held.Text != text;
    held.ModRevision = modRevision;
    held.Text = std::move(text);
    return changed;
}

bool EtcdKeyMirror::Merge(const EtcdRange& range) {
    bool changed = false;
    std::set<std::string_view> present;
    for (const auto& kv : range.Values) {
        present.insert(kv.Key);
        changed |= Apply(kv.Key, kv.ModRevision, kv.Value);
    }
    for (auto& [key, entry] : entries_) {
        // A key held at revision 9 survives a read at 7 that lacks it; one held at 5 becomes a
        // deletion at 7.
        if (entry.Text && entry.ModRevision <= range.Revision && !present.contains(key)) {
            entry.ModRevision = range.Revision;
            entry.Text.reset();
            --liveKeys_;
            changed = true;
        }
    }
    return changed;
}

}  // namespace quorvel
