#include "service/hub/child/log_ring.hpp"

namespace marrowfen::hub {

namespace {

// How much more than its text a batch entry may keep allocated: enough that a stream of lines of
// similar length allocates nothing, little enough that the ring stays near the size of its text.
constexpr std::size_t KEPT_SLACK_BYTES = 4096;

}  // namespace

std::string& LogRing::Entries::next() {
    if (count == CAPACITY) {
        std::string& oldest = slots[start];
        start = (start + 1) % CAPACITY;
        return oldest;
    }
    ++count;
    return at(count - 1);
}

void LogRing::Batch::add(std::string_view line) {
    std::string& entry = entries_.next();
    const std::size_t size = line.size() + 1;
    if (entry.capacity() < size || entry.capacity() > size + KEPT_SLACK_BYTES) {
        std::string fresh;
        fresh.reserve(size);
        entry.swap(fresh);
    }
    entry.clear();
    entry.append(line).push_back('\n');
}

void LogRing::push_line(std::string line) {
    // The entry is built outside the lock, in one allocation of its exact size.
    std::string entry;
    entry.reserve(line.size() + 1);
    entry.append(line).push_back('\n');

    std::lock_guard lock(mutex_);
    // The displaced text ends up in `entry` and is released after the lock is.
    entries_.next().swap(entry);
    snapshot_.reset();
}

void LogRing::push_lines(Batch& batch) {
    {
        std::lock_guard lock(mutex_);
        if (batch.entries_.count > 0) snapshot_.reset();
        // Swapped, not copied: the batch keeps the displaced entries' storage for its next lines.
        for (std::size_t i = 0; i < batch.entries_.count; ++i) entries_.next().swap(batch.entries_.at(i));
    }
    batch.entries_.start = 0;
    batch.entries_.count = 0;
}

std::string LogRing::joined_text() const {
    std::lock_guard lock(mutex_);
    return join_locked();
}

std::shared_ptr<const std::string> LogRing::shared_text() const {
    std::lock_guard lock(mutex_);
    std::shared_ptr<const std::string> text = snapshot_.lock();
    if (!text) {
        text = std::make_shared<const std::string>(join_locked());
        snapshot_ = text;
    }
    return text;
}

std::string LogRing::join_locked() const {
    if (entries_.count == 0) return {};
    std::size_t size = entries_.count - 1;
    for (std::size_t i = 0; i < entries_.count; ++i) size += entries_.at(i).size();

    std::string joined;
    joined.reserve(size);
    for (std::size_t i = 0; i < entries_.count; ++i) {
        if (i > 0) joined += '\n';
        joined += entries_.at(i);
    }
    return joined;
}

LogRing& log_ring() {
    // Leaked on purpose: readers may still push while the process ends.
    static LogRing* const ring = new LogRing();
    return *ring;
}

}  // namespace marrowfen::hub
