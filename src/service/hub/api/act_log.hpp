#pragma once

// The lines that tell who used the service: one for each start, each stop that ended a child, and
// each request refused as a browser's, naming the caller. Bounded in number and in length, so
// that no client can flood the system's log through them.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/hub/child/slot.hpp"
#include "service/hub/platform/caller.hpp"
#include "service/hub/platform/result.hpp"
#include "service/hub/platform/system_log.hpp"

namespace marrowfen::hub {

// At most this many act lines in one second; the rest are counted.
inline constexpr std::size_t ACT_LINES_PER_SECOND = 20;
// A text taken from a request (a path, an argument, an Origin) is cut past this many bytes.
inline constexpr std::size_t ACT_TEXT_LIMIT = 512;

// `text` in double quotes, with backslash, double quote and control characters escaped (\n, \t,
// \r, \xNN) and cut past `limit` bytes, on a UTF-8 boundary, with the whole length said.
std::string quoted_for_log(std::string_view text, std::size_t limit = ACT_TEXT_LIMIT);

// "caller pid P, user U (uid N), program X", or as much of it as is known; "caller unknown".
std::string caller_text(const Caller& caller);

// "exit code N" or "killed by signal N"; "exit unknown".
std::string exit_text(const ChildExit& exit);

// Counts lines against the rate: the first ACT_LINES_PER_SECOND of each second from the first
// line of that second are written, the others left out and counted. Pure: time is an argument.
class ActLineRate {
public:
    using Clock = std::chrono::steady_clock;

    struct Admission {
        bool write = false;
        // Lines left out in the second that has ended; when not zero, say so before this line.
        std::uint64_t left_out_before = 0;
    };

    Admission admit(Clock::time_point now);
    // Lines left out in a second that has ended by `now`, which are then no longer counted.
    std::uint64_t take_left_out(Clock::time_point now);
    // When the current second ends.
    Clock::time_point second_ends() const { return started_ + std::chrono::seconds(1); }

private:
    Clock::time_point started_{};
    bool any_ = false;
    std::size_t written_ = 0;
    std::uint64_t left_out_ = 0;
};

// The line that says how many were left out.
ActLine left_out_line(std::uint64_t count);

// What the act log names of one request.
struct ActSource {
    std::shared_ptr<const ConnectionCaller> caller;
    std::string_view protocol;
};

class ActLog : public std::enable_shared_from_this<ActLog> {
public:
    // Lines go to `writer`; `timers` runs the wait that says how many lines a busy second left out.
    ActLog(std::unique_ptr<ActLineWriter> writer, boost::asio::any_io_executor timers);

    // Writes the line of one act, `what`, with the caller and the protocol added, unless the rate
    // leaves it out. The caller is looked up only for a line that is written; the client still
    // waits for its answer then, so its socket is still there.
    void record(ActKind kind, std::string what, std::vector<std::pair<std::string_view, std::string>> fields,
                const ActSource& source);

    // The lines of the three acts.
    void started(std::string_view path, std::string_view arg, const std::optional<EndedChild>& replaced,
                 const Result<std::uint32_t, std::string>& launched, const ActSource& source);
    void stopped(const EndedChild& ended, const ActSource& source);
    void refused(std::string_view method, std::string_view target, std::string_view why,
                 std::string_view field_name, std::string_view field_value, const ActSource& source);

private:
    void wait_for_second_end(ActLineRate::Clock::time_point end);

    std::unique_ptr<ActLineWriter> writer_;
    boost::asio::any_io_executor timers_;
    std::mutex mutex_;
    ActLineRate rate_;
    bool waiting_ = false;
};

}  // namespace marrowfen::hub
