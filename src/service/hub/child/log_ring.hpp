#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace marrowfen::hub {

// The newest 100 captured lines, oldest first, each stored with its LF. Never cleared.
class LogRing {
public:
    static constexpr std::size_t CAPACITY = 100;

private:
    // The newest CAPACITY entries, oldest first, in a fixed array of strings.
    struct Entries {
        std::array<std::string, CAPACITY> slots;
        std::size_t start = 0;
        std::size_t count = 0;

        // Where the next entry goes: a free slot, or the oldest entry's, which then leaves.
        std::string& next();
        std::string& at(std::size_t index) { return slots[(start + index) % CAPACITY]; }
        const std::string& at(std::size_t index) const { return slots[(start + index) % CAPACITY]; }
    };

public:
    // Lines gathered outside the lock for one push_lines. Only the newest CAPACITY are kept, as no
    // older one would outlast the push; the entries' storage is used again for later lines.
    class Batch {
    public:
        void add(std::string_view line);
        bool empty() const { return entries_.count == 0; }

    private:
        friend class LogRing;
        Entries entries_;
    };

    void push_line(std::string line);
    // Pushes the batch's lines, oldest first, under one hold of the lock, and empties the batch.
    void push_lines(Batch& batch);
    // All entries, oldest first, joined with one LF between entries.
    std::string joined_text() const;
    // The same text, shared: every reader while the ring does not change gets the one copy, so
    // many readers cost no more memory than one.
    std::shared_ptr<const std::string> shared_text() const;

private:
    std::string join_locked() const;

    mutable std::mutex mutex_;
    Entries entries_;
    // The text as the entries are now, for as long as some reader holds it; gone once they change.
    mutable std::weak_ptr<const std::string> snapshot_;
};

// The process-wide ring, created on first use and never destroyed.
LogRing& log_ring();

}  // namespace marrowfen::hub
