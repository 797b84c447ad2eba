#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace quorvel {

// A map of at most `capacity` entries that forgets the least recently used
// one to make room, so that a flood of new keys costs a fixed amount of
// memory. Not synchronised: its owner locks.
template <typename Key, typename Value, typename Hash>
class RecencyTable {
public:
    explicit RecencyTable(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
    RecencyTable(const RecencyTable&) = delete;
    RecencyTable& operator=(const RecencyTable&) = delete;

    // The entry of `key`, now the most recent; none when absent.
    Value* Find(const Key& key) {
        auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, found->second);
        return &found->second->second;
    }

    // The entry of `key`, made with `Value{}` when absent, now the most recent.
    Value& Touch(const Key& key) {
        if (Value* found = Find(key)) return *found;
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, Value{});
        index_.emplace(key, order_.begin());
        return order_.front().second;
    }

    void Erase(const Key& key) {
        auto found = index_.find(key);
        if (found == index_.end()) return;
        order_.erase(found->second);
        index_.erase(found);
    }

    std::size_t Size() const { return index_.size(); }
    std::size_t Capacity() const { return capacity_; }

private:
    using Order = std::list<std::pair<Key, Value>>;
    const std::size_t capacity_;
    Order order_;  // most recent first
    std::unordered_map<Key, typename Order::iterator, Hash> index_;
};

}  // namespace quorvel
