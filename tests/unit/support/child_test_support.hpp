#pragma once

// Shared by the tests that start real children of tests/child/test_child.cpp through the hub.
// The log ring and the child slot are process-wide, so a test marks the ring and looks only at
// what came after its mark.

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/hub/child/hub.hpp"
#include "service/hub/child/log_ring.hpp"
#include "support/hang_guard.hpp"

namespace marrowfen::hub::child_testing {

inline const std::string TEST_CHILD = TEST_CHILD_PATH;

using test_support::HANG_GUARD;

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// start_child's failure text, or nullopt once the program is launched.
inline std::optional<std::string> start_failure(std::string_view path, std::string_view arg) {
    Result<void, std::string> started = start_child(path, arg);
    if (started) return std::nullopt;
    return std::move(started.error());
}

inline std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0xF];
    }
    return text;
}

inline std::string unhex(std::string_view text) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
    }
    return bytes;
}

inline unsigned long own_process_id() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// A text no other test of this run writes.
inline std::string unique_marker(std::string_view what) {
    static std::atomic<unsigned> serial{0};
    return std::string(what) + "-" + std::to_string(own_process_id()) + "-" +
           std::to_string(serial.fetch_add(1));
}

// The ring's entries, oldest first, each without its LF. Every entry ends with its one LF and
// entries are joined with one more, so the joined text splits back without ambiguity.
inline std::vector<std::string> ring_lines() {
    const std::string joined = joined_text();
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < joined.size()) {
        const std::size_t end = joined.find('\n', at);
        lines.push_back(joined.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return lines;
}

// Marks the ring now; lines() are the entries pushed after the mark.
class RingCursor {
public:
    RingCursor() : mark_(unique_marker("ring mark")) { log_ring().push_line(mark_); }

    std::vector<std::string> lines() const {
        std::vector<std::string> all = ring_lines();
        std::size_t index = all.size();
        while (index > 0 && all[index - 1] != mark_) --index;
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(index), all.end());
    }

    // The first line after the mark that starts with `prefix`, once there is one.
    std::optional<std::string> wait_for_prefix(std::string_view prefix) const {
        std::optional<std::string> found;
        eventually([&] {
            for (const std::string& line : lines()) {
                if (line.starts_with(prefix)) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The process id that a "sleep:<seconds>:<marker>" child reports.
    std::optional<unsigned long> wait_for_pid(std::string_view marker) const {
        const std::string prefix = std::string(marker) + " pid ";
        const std::optional<std::string> line = wait_for_prefix(prefix);
        if (!line) return std::nullopt;
        return std::stoul(line->substr(prefix.size()));
    }

private:
    std::string mark_;
};

// How a process ended, as a process other than its parent sees it.
#if defined(_WIN32)
inline const std::string ENDED_BY_STOP = "exit code 1";
#else
inline const std::string ENDED_BY_STOP = "killed by signal 9";
#endif

class ProcessObserver {
public:
#if defined(_WIN32)
    explicit ProcessObserver(unsigned long pid)
        : process_(
              OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))) {}
    ~ProcessObserver() {
        if (process_ != nullptr) CloseHandle(process_);
    }
    bool valid() const { return process_ != nullptr; }
    bool has_ended() const { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
    bool wait_for_end() const {
        return WaitForSingleObject(process_,
                                   static_cast<DWORD>(std::chrono::milliseconds(HANG_GUARD).count())) ==
               WAIT_OBJECT_0;
    }
    std::string how_it_ended() const {
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) return "unknown";
        if (code == STILL_ACTIVE && !has_ended()) return "running";
        return "exit code " + std::to_string(code);
    }

private:
    HANDLE process_;
#else
    // A pidfd sees the end of a process that is not its child; since Linux 6.15 it also tells the
    // wait status, once the parent has reaped the process.
    explicit ProcessObserver(unsigned long pid) : pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    ~ProcessObserver() {
        if (pidfd_ >= 0) close(pidfd_);
    }
    bool valid() const { return pidfd_ >= 0; }
    bool has_ended() const { return readable(0); }
    bool wait_for_end() const {
        return readable(static_cast<int>(std::chrono::milliseconds(HANG_GUARD).count()));
    }
    std::string how_it_ended() const {
        Info info{};
        info.mask = INFO_EXIT;
        if (ioctl(pidfd_, GET_INFO, &info) != 0) return "unknown: this kernel's pidfd tells no wait status";
        if ((info.mask & INFO_EXIT) == 0) return has_ended() ? "not reaped" : "running";
        if (WIFSIGNALED(info.exit_code))
            return "killed by signal " + std::to_string(WTERMSIG(info.exit_code));
        return "exit code " + std::to_string(WEXITSTATUS(info.exit_code));
    }

private:
    // The first published struct pidfd_info and its ioctl (linux/pidfd.h of Linux 6.15).
    struct Info {
        std::uint64_t mask;
        std::uint64_t cgroupid;
        std::uint32_t ids[11];
        std::int32_t exit_code;
    };
    static_assert(sizeof(Info) == 64);
    static constexpr std::uint64_t INFO_EXIT = 1u << 3;
    static constexpr unsigned long GET_INFO = _IOWR(0xFF, 11, Info);

    bool readable(int timeout_ms) const {
        pollfd entry{pidfd_, POLLIN, 0};
        return poll(&entry, 1, timeout_ms) == 1;
    }

    int pidfd_;
#endif
};

// Expects the observed end; skipped where the system cannot tell it to a non-parent.
inline void expect_ended_as(const ProcessObserver& observer, const std::string& expected) {
    const std::string ended = observer.how_it_ended();
    if (ended.starts_with("unknown")) GTEST_SKIP() << ended;
    EXPECT_EQ(ended, expected);
}

}  // namespace marrowfen::hub::child_testing
