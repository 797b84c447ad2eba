#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

// Nonces of stamped registration frames, per shard, for as long as their
// frame could still pass the time window. Only frames whose signature has
// already been verified get here, so only holders of a shard's secret fill
// its part; each part is bounded, and a full part refuses rather than forgets.
class ReplayCache {
public:
    static constexpr int64_t WindowSeconds = 120;
    // A frame stamped as far ahead as the window allows is remembered for
    // twice the window: a bridge heartbeating every second with that clock
    // fills half of its part, which leaves room for retries.
    static constexpr std::size_t MaxNoncesPerShard = 2 * (2 * WindowSeconds + 1);

    enum class Outcome {
        Remembered,  // not seen for the shard within the window; now it is
        Replayed,    // seen already
        Full,        // the shard's part holds MaxNoncesPerShard frames of the window
    };

    // The nonce compares ignoring the letter case of its hex digits.
    Outcome Remember(const std::string& shardId, std::string_view nonce, int64_t frameSeconds, int64_t nowSeconds);

    std::size_t Size() const;

private:
    struct Entry {
        std::string Nonce;
        int64_t ExpiresAfter;  // the frame's time plus the window
    };
    void SweepLocked(int64_t nowSeconds);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Entry>> seen_;
    std::size_t insertsSinceSweep_ = 0;
};

}  // namespace quorvel
