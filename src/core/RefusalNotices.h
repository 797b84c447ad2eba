#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "core/ClientKey.h"

namespace quorvel {

// Which refusals are worth a console line: the first of each kind for each
// client in a minute, so that a flood costs a line a minute per client, not
// one per attempt. Remembers at most `capacity` clients a minute; past that
// the minute's further clients get no line (their refusals are still counted
// by the caller).
class RefusalNotices {
public:
    explicit RefusalNotices(std::size_t capacity = 100'000) : capacity_(capacity) {}
    RefusalNotices(const RefusalNotices&) = delete;
    RefusalNotices& operator=(const RefusalNotices&) = delete;

    bool ShouldWrite(const ClientKey& client, uint8_t kind, std::chrono::steady_clock::time_point now);

private:
    struct Noticed {
        ClientKey Client;
        uint8_t Kind = 0;
        bool operator==(const Noticed&) const = default;
    };
    struct NoticedHash {
        std::size_t operator()(const Noticed& noticed) const noexcept {
            return ClientKeyHash{}(noticed.Client) * 31 + noticed.Kind;
        }
    };

    const std::size_t capacity_;
    std::mutex mutex_;
    int64_t minute_ = INT64_MIN;
    std::unordered_set<Noticed, NoticedHash> noticed_;
};

}  // namespace quorvel
