#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <utility>

namespace marrowfen::hub {

// A count of bytes held against a limit. Connections run on several worker threads, and answers
// are charged on the thread that made them, so the count is atomic.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    bool exhausted() const { return used() >= limit_; }

    // Takes `count` only if the count stays within the limit.
    bool try_take(std::size_t count) {
        std::size_t now = used_.load(std::memory_order_relaxed);
        do {
            if (count > limit_ || now > limit_ - count) return false;
        } while (!used_.compare_exchange_weak(now, now + count, std::memory_order_relaxed));
        return true;
    }
    // Takes `count` whatever the limit: for memory that exists already.
    void take(std::size_t count) { used_.fetch_add(count, std::memory_order_relaxed); }
    void give_back(std::size_t count) { used_.fetch_sub(count, std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// Bytes charged to a connection's budget and to the process's at once, given back as the memory
// goes and whatever is left when the hold ends, so that no path forgets to.
class BudgetHold {
public:
    BudgetHold() = default;
    BudgetHold(ByteBudget& connection, ByteBudget& process) : connection_(&connection), process_(&process) {}
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;
    BudgetHold(BudgetHold&& other) noexcept
        : connection_(other.connection_), process_(other.process_), bytes_(std::exchange(other.bytes_, 0)) {}
    BudgetHold& operator=(BudgetHold&& other) noexcept {
        if (this != &other) {
            release_all();
            connection_ = other.connection_;
            process_ = other.process_;
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~BudgetHold() { release_all(); }

    std::size_t bytes() const { return bytes_; }

    // Grows by `count` if both budgets have room for it.
    bool try_grow(std::size_t count) {
        if (count == 0) return true;
        if (!connection_->try_take(count)) return false;
        if (!process_->try_take(count)) {
            connection_->give_back(count);
            return false;
        }
        bytes_ += count;
        return true;
    }
    void grow(std::size_t count) {
        if (count == 0) return;
        connection_->take(count);
        process_->take(count);
        bytes_ += count;
    }
    void release(std::size_t count) {
        count = std::min(count, bytes_);
        if (count == 0) return;
        connection_->give_back(count);
        process_->give_back(count);
        bytes_ -= count;
    }
    void release_all() { release(bytes_); }

private:
    ByteBudget* connection_ = nullptr;
    ByteBudget* process_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace marrowfen::hub
