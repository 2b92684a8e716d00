#include "service/hub/child/log_ring.hpp"

namespace marrowfen::hub {

void LogRing::push_line(std::string line) {
    // The entry is built outside the lock, in one allocation of its exact size.
    std::string entry;
    entry.reserve(line.size() + 1);
    entry.append(line).push_back('\n');

    std::shared_ptr<const std::string> outdated;
    std::lock_guard lock(mutex_);
    std::size_t slot = 0;
    if (count_ == CAPACITY) {
        slot = start_;
        start_ = (start_ + 1) % CAPACITY;
    } else {
        slot = (start_ + count_) % CAPACITY;
        ++count_;
    }
    // The displaced text ends up in `entry` and is released after the lock is, as is a snapshot.
    entries_[slot].swap(entry);
    outdated.swap(snapshot_);
}

std::string LogRing::joined_text() const {
    std::lock_guard lock(mutex_);
    return join_locked();
}

std::shared_ptr<const std::string> LogRing::shared_text() const {
    std::lock_guard lock(mutex_);
    if (!snapshot_) snapshot_ = std::make_shared<const std::string>(join_locked());
    return snapshot_;
}

std::string LogRing::join_locked() const {
    if (count_ == 0) return {};
    std::size_t size = count_ - 1;
    for (std::size_t i = 0; i < count_; ++i) size += entries_[(start_ + i) % CAPACITY].size();

    std::string joined;
    joined.reserve(size);
    for (std::size_t i = 0; i < count_; ++i) {
        if (i > 0) joined += '\n';
        joined += entries_[(start_ + i) % CAPACITY];
    }
    return joined;
}

LogRing& log_ring() {
    // Leaked on purpose: readers may still push while the process ends.
    static LogRing* const ring = new LogRing();
    return *ring;
}

}  // namespace marrowfen::hub
