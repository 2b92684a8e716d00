#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace marrowfen::hub {

// The newest 100 captured lines, oldest first, each stored with its LF. Never cleared.
class LogRing {
public:
    static constexpr std::size_t CAPACITY = 100;

    void push_line(std::string line);
    // All entries, oldest first, joined with one LF between entries.
    std::string joined_text() const;
    // The same text, shared: every reader while the ring does not change gets the one copy, so
    // many readers cost no more memory than one.
    std::shared_ptr<const std::string> shared_text() const;

private:
    std::string join_locked() const;

    mutable std::mutex mutex_;
    mutable std::shared_ptr<const std::string>
        snapshot_;  // of the entries as they are; null once they change
    std::array<std::string, CAPACITY> entries_;
    std::size_t start_ = 0;
    std::size_t count_ = 0;
};

// The process-wide ring, created on first use and never destroyed.
LogRing& log_ring();

}  // namespace marrowfen::hub
