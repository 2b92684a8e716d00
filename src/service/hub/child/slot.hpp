#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace marrowfen::hub {

// A launched child as the slot holds it: what it takes to end, reap and release it.
struct ChildRecord {
#if defined(_WIN32)
    void* process = nullptr;  // process HANDLE, full access
    void* thread = nullptr;   // primary-thread HANDLE, kept only to be closed
    std::uint32_t pid = 0;
#else
    int pid = -1;
#endif
};

// How an ended child ended: its exit code, or (POSIX) the signal that ended it.
struct ChildExit {
    std::optional<std::int64_t> code;
    std::optional<int> signal;
};

// A child that a stop ended, as the act log names it.
struct EndedChild {
    std::uint32_t pid = 0;
    ChildExit exit;
};

std::uint32_t child_pid(const ChildRecord& record);

// Holds the one child the hub is responsible for, behind a plain blocking lock. Everything that
// touches the record goes through a Hold, so the lock can be kept across a whole stop-and-launch.
class ChildSlot {
public:
    class Hold {
    public:
        // Neither copied nor moved: a Hold that exists is a lock that is held.
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Ends the held child, if any (Windows: exit code 1; POSIX: SIGKILL), waits for its end
        // without a time limit and releases it. Every failure is ignored. Says which child ended.
        std::optional<EndedChild> stop_child();
        // Stores a launched child. A child still held is stopped first, so none is left untracked.
        void store(ChildRecord record);
        bool holds_child() const;
        std::optional<std::uint32_t> held_pid() const;

    private:
        friend class ChildSlot;
        explicit Hold(ChildSlot& slot);

        std::lock_guard<std::mutex> lock_;
        ChildSlot& slot_;
    };

    // Blocks until the slot's lock is free; the lock is held as long as the Hold lives.
    Hold hold();

private:
    std::mutex mutex_;
    std::optional<ChildRecord> record_;
};

// The process-wide slot, created on first use and never destroyed.
ChildSlot& child_slot();

// Platform part: terminates the child, waits for its end and releases what the record holds.
// Failures are ignored: a child that already ended is waited for all the same.
ChildExit terminate_and_reap(const ChildRecord& record);

}  // namespace marrowfen::hub
