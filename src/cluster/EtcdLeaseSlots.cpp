/*
 * Goes round a ring of slots under one mutex and hands out a slot's lease while it is younger than
 * one turn; the caller does the granting and reports back.
 */
#include "cluster/EtcdLeaseSlots.h"

namespace quorvel {

// Zero slots become one, as Next takes the remainder by their number.
EtcdLeaseSlots::EtcdLeaseSlots(std::size_t slots, Clock::duration turn) : turn_(turn), slots_(slots == 0 ? 1 : slots) {}

EtcdLeaseSlots::Pick EtcdLeaseSlots::Next(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const std::size_t index = next_;
    next_ = (next_ + 1) % slots_.size();
    const Slot& slot = slots_[index];
    if (slot.Lease != 0 && now - slot.Granted < turn_) return {index, slot.Lease};
    return {index, 0};
}

void EtcdLeaseSlots::Granted(std::size_t slot, int64_t lease, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Keys that asked at once each got a lease; the last stays, the others run out unused.
    slots_.at(slot) = {lease, now};
}

void EtcdLeaseSlots::Lost(std::size_t slot, int64_t lease) {
    std::lock_guard lock(mutex_);
    Slot& held = slots_.at(slot);
    // A slot that already holds a newer lease keeps it.
    if (held.Lease == lease) held.Lease = 0;
}

void EtcdLeaseSlots::Lost(int64_t lease) {
    std::lock_guard lock(mutex_);
    for (Slot& held : slots_) {
        if (held.Lease == lease) held.Lease = 0;
    }
}

}  // namespace quorvel
