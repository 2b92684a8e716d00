#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace marrowfen::hub {

// The same for both protocols: a request must arrive whole, and an answer be taken, within these.
inline constexpr std::chrono::seconds RECEIVE_TIMEOUT{60};
inline constexpr std::chrono::seconds SEND_TIMEOUT{60};

// How long a connection may keep the service waiting before it is closed.
struct ConnectionTimeouts {
    // From the first byte of a request head (or the HTTP/2 preface) to its last, body included; for
    // HTTP/2, from each stream's HEADERS to the end of its request.
    std::chrono::steady_clock::duration receive = RECEIVE_TIMEOUT;
    // For one answer to be taken by the peer.
    std::chrono::steady_clock::duration send = SEND_TIMEOUT;
};

// Cancels what a socket has under way once the time set has passed, so the read or write fails and
// the connection ends. Lives on the socket's executor with the connection's task.
//
// Most requests arrive whole and most answers leave at once, so setting and clearing a deadline
// only notes the time. One timer per connection runs from the first deadline set; when it fires it
// looks at the deadline then in force: none (it stops), a later one (it waits again), or one that
// has passed (it cancels the socket). A connection that has gone idle stops its timer within one
// timeout, and an idle service has nothing that wakes.
class SocketDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit SocketDeadline(boost::asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;
    ~SocketDeadline() {
        // A wait that already completed may still be queued; it must find no socket.
        state_->socket = nullptr;
        state_->timer.cancel();
    }

    void set(Clock::duration after) { set_at(Clock::now() + after); }
    void clear() { state_->due = Clock::time_point::max(); }

    // The deadline in force (time_point::max() for none), and one to put back later.
    Clock::time_point due() const { return state_->due; }

    // A deadline that has passed stays passed: the timer cancels only what waits when it fires, so
    // every read and write of the connection looks here too, before it starts and when it ends.
    bool passed() const { return state_->due != Clock::time_point::max() && Clock::now() >= state_->due; }
    void set_at(Clock::time_point due) {
        State& state = *state_;
        state.due = due;
        if (due == Clock::time_point::max()) return;
        // A timer due later than this deadline is brought forward; one due sooner looks again then.
        if (!state.running || due < state.timer.expiry()) start(state_);
    }

    // Points the deadline at the socket's new place for as long as it lives there, after a move.
    class Watch {
    public:
        Watch(SocketDeadline& deadline, boost::asio::ip::tcp::socket& socket) : deadline_(deadline) {
            deadline_.state_->socket = &socket;
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch() { deadline_.state_->socket = nullptr; }

    private:
        SocketDeadline& deadline_;
    };

private:
    struct State {
        explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
        boost::asio::ip::tcp::socket* socket;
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
            if (state->socket == nullptr || state->due == Clock::time_point::max()) return;
            if (Clock::now() < state->due) {
                start(state);
                return;
            }
            boost::system::error_code ignored;
            state->socket->cancel(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace marrowfen::hub
