#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cluster/EtcdClient.h"

namespace quorvel {

// The keys under one prefix as this appliance last saw them. Whole reads,
// the watch's events and this appliance's own commits all feed it, in any
// order: each key keeps its newest change by revision, and a deleted key
// keeps its revision too, so a change that arrives late never brings back
// an older text. An entry is never removed, so a pointer to one stays
// valid as long as the mirror. Not locked: its owner guards it.
class EtcdKeyMirror {
public:
    struct Entry {
        int64_t ModRevision = 0;
        // None once deleted.
        std::optional<std::string> Text;
    };

    // Whether the key changed; a change older than the one held is ignored.
    bool Apply(const std::string& key, int64_t modRevision, std::optional<std::string> text);
    // A whole read of the prefix at its revision: a key it lacks had been
    // deleted by then, unless a newer change is held.
    bool Merge(const EtcdRange& range);

    const std::map<std::string, Entry>& Entries() const { return entries_; }
    bool HasLiveKeys() const { return liveKeys_ > 0; }

private:
    std::map<std::string, Entry> entries_;
    std::size_t liveKeys_ = 0;
};

}  // namespace quorvel
