/*
 * Keeps one shared activity record per shard id in a map guarded by a single mutex. For adds
 * records until the capacity is reached, while Find and All only look.
 */
#include "federation/ShardActivityBook.h"

#include "core/Text.h"

namespace quorvel {

std::string ShardActivityBook::Key(std::string_view shardId) { return Text::ToUpperInvariant(shardId); }

std::shared_ptr<ShardActivity> ShardActivityBook::For(std::string_view shardId) {
    std::string key = Key(shardId);
    std::lock_guard lock(mutex_);
    if (auto found = byId_.find(key); found != byId_.end()) return found->second;
    // Tested after the lookup, so a full book still serves the ids it knows. Callers must handle
    // the null.
    if (byId_.size() >= capacity_) return nullptr;
    // The record keeps the spelling of the id that came first; only the map key is upper-cased.
    auto activity = std::make_shared<ShardActivity>(std::string(shardId));
    byId_.emplace(std::move(key), activity);
    return activity;
}

std::shared_ptr<ShardActivity> ShardActivityBook::Find(std::string_view shardId) const {
    const std::string key = Key(shardId);
    std::lock_guard lock(mutex_);
    auto found = byId_.find(key);
    return found == byId_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<ShardActivity>> ShardActivityBook::All() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ShardActivity>> all;
    all.reserve(byId_.size());
    for (const auto& [key, activity] : byId_) all.push_back(activity);
    return all;
}

}  // namespace quorvel
