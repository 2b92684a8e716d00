#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace marrowfen::hub {

// The same for both protocols: a request must arrive whole, and a response be taken whole, within
// these.
inline constexpr std::chrono::seconds RECEIVE_TIMEOUT{60};
inline constexpr std::chrono::seconds SEND_TIMEOUT{60};

// How long a connection may keep the service waiting before it is closed.
struct ConnectionTimeouts {
    // From the start of the connection to its first request's last byte, and from the first byte of
    // every later request head (HTTP/1) or HEADERS frame (HTTP/2) to its last, body included.
    std::chrono::steady_clock::duration receive = RECEIVE_TIMEOUT;
    // For a response to be taken whole by the peer, from the moment it is ready.
    std::chrono::steady_clock::duration send = SEND_TIMEOUT;
};

// The time by which a connection must have done what it waits for, on the connection's executor.
// HTTP/1 keeps one deadline in force at a time and cancels its socket when it passes; HTTP/2 keeps
// the earliest of its streams' and its output's here and judges them when it passes.
//
// Most requests arrive whole and most responses leave at once, so setting and clearing a deadline
// only notes the time. One timer runs from the first deadline set; when it fires it looks at the
// deadline then in force: none (it stops), a later one (it waits again), or one that has passed (it
// calls what watches it). A connection that has gone idle stops its timer within one timeout, and
// an idle service has nothing that wakes.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(const boost::asio::any_io_executor& executor)
        : state_(std::make_shared<State>(executor)) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        // A wait that already completed may still be queued; it must find nothing to call.
        state_->on_passed = nullptr;
        state_->timer.cancel();
    }

    void set(Clock::duration after) { set_at(Clock::now() + after); }
    void clear() { state_->due = Clock::time_point::max(); }
    // Moves the deadline earlier, never later.
    void bring_forward(Clock::time_point due) {
        if (due < state_->due) set_at(due);
    }

    // The deadline in force (time_point::max() for none), and one to put back later.
    Clock::time_point due() const { return state_->due; }

    // A deadline that has passed stays passed until it is set again: the timer only acts on what
    // waits when it fires, so whoever reads or writes looks here too, before and after.
    bool passed() const { return state_->due != Clock::time_point::max() && Clock::now() >= state_->due; }

    void set_at(Clock::time_point due) {
        State& state = *state_;
        state.due = due;
        if (due == Clock::time_point::max()) return;
        // A timer due later than this deadline is brought forward; one due sooner looks again then.
        if (!state.running || due < state.timer.expiry()) start(state_);
    }

    // Calls `on_passed` when the deadline in force passes, for as long as the watch lives. The
    // callee may set a new deadline.
    class Watch {
    public:
        Watch(Deadline& deadline, std::function<void()> on_passed) : deadline_(deadline) {
            deadline_.state_->on_passed = std::move(on_passed);
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch() { deadline_.state_->on_passed = nullptr; }

    private:
        Deadline& deadline_;
    };

private:
    struct State {
        explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
        std::function<void()> on_passed;
        boost::asio::steady_timer timer;
        Clock::time_point due = Clock::time_point::max();
        std::uint64_t generation = 0;  // of the wait under way; an earlier one touches nothing
        bool running = false;
    };

    static void start(const std::shared_ptr<State>& state) {
        state->running = true;
        state->timer.expires_at(state->due);
        state->timer.async_wait([state, generation = ++state->generation](const boost::system::error_code&) {
            if (generation != state->generation) return;  // a later wait took its place
            state->running = false;
            if (!state->on_passed || state->due == Clock::time_point::max()) return;
            if (Clock::now() < state->due) {
                start(state);
                return;
            }
            state->on_passed();
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace marrowfen::hub
