#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace quorvel {

// A cap on how many connections of one kind are open at once, shared by
// every I/O thread. A slot is held for as long as its connection is open.
class ConnectionBudget {
public:
    class Slot {
    public:
        Slot(Slot&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                Release();
                budget_ = other.budget_;
                other.budget_ = nullptr;
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { Release(); }

    private:
        friend class ConnectionBudget;
        explicit Slot(ConnectionBudget* budget) : budget_(budget) {}
        void Release() noexcept {
            if (budget_) budget_->inUse_.fetch_sub(1, std::memory_order_relaxed);
            budget_ = nullptr;
        }
        ConnectionBudget* budget_;
    };

    explicit ConnectionBudget(std::size_t limit) : limit_(limit) {}
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;

    // A slot, or nothing at once when all are taken.
    std::optional<Slot> TryAcquire() {
        if (inUse_.fetch_add(1, std::memory_order_relaxed) >= limit_) {
            inUse_.fetch_sub(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        return Slot(this);
    }
    std::size_t Limit() const { return limit_; }
    std::size_t InUse() const { return inUse_.load(std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> inUse_{0};
};

}  // namespace quorvel
