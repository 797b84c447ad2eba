#include "accounts/EtcdAuditTrail.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "cluster/EtcdClient.h"
#include "cluster/SharedStateCall.h"
#include "core/Json.h"
#include "core/SharedStateError.h"

namespace quorvel {

namespace {

// Ids one millisecond holds; the first of them is the millisecond's own.
constexpr int64_t IdsPerMillisecond = 1000;
// Ids taken by other appliances in a row before this one gives up; each
// takes only what its own entries need, so this many means a fault.
constexpr int MaxRounds = 1000;
// Entries read at once where a query must look at more than a page.
constexpr int64_t ChunkSize = 500;
// Deletions in one transaction, below etcd's default --max-txn-ops of 128.
constexpr std::size_t DeletesPerTxn = 100;

std::string Encode(const AuditEntry& entry) {
    return Json::WriteCompact(Json::Value{{"Id", entry.Id},
                                          {"TimeUtc", FormatStoreTime(entry.TimeUtc)},
                                          {"Actor", entry.Actor},
                                          {"Address", entry.Address},
                                          {"Kind", entry.Kind},
                                          {"Detail", entry.Detail}});
}

// Unparsable text becomes a discarded value, on which at() throws; that, missing keys and bad
// times all end in one error naming the key.
AuditEntry Decode(const EtcdKeyValue& kv) {
    const Json::Value value = Json::Value::parse(kv.Value, nullptr, false);
    try {
        auto time = ParseStoreTime(value.at("TimeUtc").get<std::string>());
        if (!time) throw std::runtime_error("malformed TimeUtc");
        return AuditEntry{.Id = value.at("Id").get<int64_t>(),
                          .TimeUtc = *time,
                          .Actor = value.at("Actor").get<std::string>(),
                          .Address = value.at("Address").get<std::string>(),
                          .Kind = value.at("Kind").get<std::string>(),
                          .Detail = value.at("Detail").get<std::string>()};
    } catch (const std::exception& e) {
        throw std::runtime_error("Malformed audit entry at " + kv.Key + ": " + e.what());
    }
}

bool Matches(const AuditEntry& entry, const AuditQuery& query) {
    return (!query.Actor || entry.Actor == *query.Actor) && (!query.Kind || entry.Kind == *query.Kind);
}

// The first key after `key` itself: a range that ends there still holds `key`.
std::string JustAfter(const std::string& key) { return key + '\0'; }

}  // namespace

EtcdAuditTrail::EtcdAuditTrail(EtcdClient& etcd, std::string prefix) : etcd_(etcd), prefix_(std::move(prefix)) {}

std::string EtcdAuditTrail::EntryKey(int64_t id) const {
    char digits[24];
    // Zero-padded to 20 digits so that etcd's byte order is also numeric order: unpadded, "10"
    // would come before "9". The largest int64_t has 19 digits, so the buffer suffices.
    std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(id));
    return EntriesPrefix() + digits;
}

int64_t EtcdAuditTrail::FirstIdAt(UtcTime time) {
    return std::max<int64_t>(time.Ticks / (UtcTime::TicksPerSecond / 1000), 0) * IdsPerMillisecond;
}

int64_t EtcdAuditTrail::NextId(const AuditEntry& entry) const {
    int64_t last = lastId_.load();
    int64_t id;
    do {
        id = std::max(FirstIdAt(entry.TimeUtc), last + 1);
    } while (!lastId_.compare_exchange_weak(last, id));
    return id;
}

int64_t EtcdAuditTrail::Append(const AuditEntry& entry) const {
    for (int round = 0; round < MaxRounds; ++round) {
        AuditEntry stored = entry;
        stored.Id = NextId(entry);
        EtcdTxn create;
        create.Compares = {{EntryKey(stored.Id), 0}};
        create.Puts = {{EntryKey(stored.Id), Encode(stored)}};
        if (CallShared([&] { return etcd_.Txn(create).Succeeded; })) return stored.Id;
    }
    throw std::runtime_error("Other appliances took every audit id this one tried under " + EntriesPrefix() + " (" +
                             std::to_string(MaxRounds) + " in a row).");
}

std::vector<EtcdKeyValue> EtcdAuditTrail::ReadChunk(const std::string& from, const std::string& end,
                                                    bool descending) const {
    const EtcdRangeRequest chunk{.Key = from, .End = end, .Limit = ChunkSize, .Descending = descending};
    return CallShared([&] { return etcd_.Range(chunk); }).Values;
}

AuditPage EtcdAuditTrail::Read(const AuditQuery& query) const {
    if (query.Actor || query.Kind) return ReadFiltered(query);
    const std::string first = EntriesPrefix();
    const std::string end = EtcdClient::PrefixEnd(first);
    std::string pageEnd = end;
    AuditPage page;
    if (query.Offset > 0) {
        // Newest first: the page starts at the key `Offset` keys below the newest.
        const EtcdRangeRequest skipped{
            .Key = first, .End = end, .Limit = query.Offset + 1, .Descending = true, .KeysOnly = true};
        const EtcdRange keys = CallShared([&] { return etcd_.Range(skipped); });
        page.Total = keys.Count;
        if (static_cast<int64_t>(keys.Values.size()) <= query.Offset) return page;
        pageEnd = JustAfter(keys.Values.back().Key);
    }
    const EtcdRangeRequest entries{.Key = first, .End = pageEnd, .Limit = query.PageSize, .Descending = true};
    const EtcdRange read = CallShared([&] { return etcd_.Range(entries); });
    if (query.Offset == 0) page.Total = read.Count;
    for (const auto& kv : read.Values) page.Entries.push_back(Decode(kv));
    return page;
}

AuditPage EtcdAuditTrail::ReadFiltered(const AuditQuery& query) const {
    // Every entry is looked at to count the matches, a chunk at a time, newest first.
    AuditPage page;
    std::string end = EtcdClient::PrefixEnd(EntriesPrefix());
    for (;;) {
        const auto chunk = ReadChunk(EntriesPrefix(), end, true);
        for (const auto& kv : chunk) {
            const AuditEntry entry = Decode(kv);
            if (!Matches(entry, query)) continue;
            if (page.Total >= query.Offset && page.Total < query.Offset + query.PageSize) page.Entries.push_back(entry);
            ++page.Total;
        }
        if (static_cast<int64_t>(chunk.size()) < ChunkSize) return page;
        end = chunk.back().Key;
    }
}

int64_t EtcdAuditTrail::RemoveOlderThan(UtcTime cutoff) const {
    // Ids rise with the times their entries were made at, and those of an
    // older trail lie below every such id: what may be old enough lies below
    // the cutoff's first id.
    const std::string end = EntryKey(FirstIdAt(cutoff));
    std::string from = EntriesPrefix();
    int64_t removed = 0;
    for (;;) {
        const auto chunk = ReadChunk(from, end, false);
        std::vector<EtcdDelete> expired;
        for (const auto& kv : chunk) {
            if (Decode(kv).TimeUtc < cutoff) expired.push_back({kv.Key});
        }
        for (std::size_t next = 0; next < expired.size(); next += DeletesPerTxn) {
            EtcdTxn removal;
            const auto stop = expired.begin() + static_cast<std::ptrdiff_t>(std::min(expired.size(), next + DeletesPerTxn));
            removal.Deletes.assign(expired.begin() + static_cast<std::ptrdiff_t>(next), stop);
            CallShared([&] { return etcd_.Txn(removal); });
        }
        removed += static_cast<int64_t>(expired.size());
        if (static_cast<int64_t>(chunk.size()) < ChunkSize) return removed;
        from = JustAfter(chunk.back().Key);
    }
}

}  // namespace quorvel
