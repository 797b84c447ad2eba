/*
 * Keeps an audit log in etcd, one JSON value per entry, numbered by a counter that all appending
 * instances with the same prefix share. Append advances the counter and writes the entry in one
 * transaction, trying again when another writer was first. Reading and removal both load the full
 * list through ReadAll and filter it here, so their cost grows with the whole trail, not with the
 * page asked for.
 */
#include "accounts/EtcdAuditTrail.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "cluster/EtcdClient.h"
#include "cluster/SharedStateCall.h"
#include "core/Json.h"
#include "core/SharedStateError.h"

namespace quorvel {

namespace {

// Every appliance appends on every sign-in; this many rounds lost in a row
// means something is wrong with the counter.
constexpr int MaxRounds = 200;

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

}  // namespace

EtcdAuditTrail::EtcdAuditTrail(EtcdClient& etcd, std::string prefix) : etcd_(etcd), prefix_(std::move(prefix)) {}

std::string EtcdAuditTrail::EntryKey(int64_t id) const {
    char digits[24];
    // Zero-padded to 20 digits so that etcd's byte order is also numeric order: unpadded, "10"
    // would come before "9". The largest int64_t has 19 digits, so the buffer suffices.
    std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(id));
    return EntriesPrefix() + digits;
}

int64_t EtcdAuditTrail::Append(const AuditEntry& entry) const {
    const std::string counterKey = prefix_ + "audit/last-id";
    for (int round = 0; round < MaxRounds; ++round) {
        auto counter = CallShared([&] { return etcd_.Range(counterKey, false); });
        const bool exists = !counter.Values.empty();
        const int64_t id = (exists ? std::stoll(counter.Values.front().Value) : 0) + 1;
        AuditEntry stored = entry;
        stored.Id = id;
        EtcdTxn txn;
        // Two writers that both read 41 both propose 42; one commits, the other's compare fails
        // and it reads again and takes 43. Revision 0 demands that the counter does not exist yet,
        // so only one writer can create it.
        txn.Compares = {{counterKey, exists ? counter.Values.front().ModRevision : 0}};
        txn.Puts = {{counterKey, std::to_string(id)}, {EntryKey(id), Encode(stored)}};
        if (CallShared([&] { return etcd_.Txn(std::move(txn)).Succeeded; })) return id;
    }
    throw std::runtime_error("The audit trail's counter at " + counterKey + " kept changing under " +
                             std::to_string(MaxRounds) + " attempts to append.");
}

std::vector<AuditEntry> EtcdAuditTrail::ReadAll() const {
    std::vector<AuditEntry> entries;
    for (const auto& kv : CallShared([this] { return etcd_.Range(EntriesPrefix(), true); }).Values) {
        entries.push_back(Decode(kv));
    }
    return entries;
}

AuditPage EtcdAuditTrail::Read(const AuditQuery& query) const {
    AuditPage page;
    const auto all = ReadAll();
    // Keys rise with the ids: newest first is from the end.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (!Matches(*it, query)) continue;
        // Total is the number of matches passed so far: Offset 20 and PageSize 10 keep those met
        // at 20 to 29. The loop runs on after the page is full, because Total must end as the
        // count of all matches.
        if (page.Total >= query.Offset && page.Total < query.Offset + query.PageSize) page.Entries.push_back(*it);
        ++page.Total;
    }
    return page;
}

int64_t EtcdAuditTrail::RemoveOlderThan(UtcTime cutoff) const {
    int64_t removed = 0;
    for (const auto& entry : ReadAll()) {
        // An entry exactly at the cutoff stays. The scan does not stop at the first newer entry,
        // as times come from the callers and need not rise with the ids.
        if (entry.TimeUtc >= cutoff) continue;
        // Each entry is deleted by its own call, so a failure midway leaves the earlier ones
        // removed. The counter is untouched, so removed ids are not given out again.
        CallShared([&] { return etcd_.Delete(EtcdDelete{EntryKey(entry.Id)}); });
        ++removed;
    }
    return removed;
}

}  // namespace quorvel
