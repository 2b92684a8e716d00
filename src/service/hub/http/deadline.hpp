#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "service/hub/platform/coarse_clock.hpp"

namespace marrowfen::hub {

// How long a connection may keep the service waiting before it is closed.
struct ConnectionTimeouts {
    // From the first byte of a request head (or the HTTP/2 preface) to its last, body included.
    std::chrono::steady_clock::duration receive = std::chrono::seconds(60);
    // For one answer to be taken by the peer.
    std::chrono::steady_clock::duration send = std::chrono::seconds(60);
};

// Cancels what a socket has under way once the time given has passed, so the read or write fails
// and the connection ends. Lives on the socket's executor (one handler at a time) with the connection's task.
// Most requests arrive whole and most answers leave at once, so `set` only notes the time: the
// timer runs from `arm_before_wait`, called before an operation that may wait, and is made then.
class SocketDeadline {
public:
    explicit SocketDeadline(boost::asio::ip::tcp::socket& socket) : socket_(&socket) {}
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;
    // A wait that already completed may still be queued; it must find no socket.
    ~SocketDeadline() {
        if (state_) state_->socket = nullptr;
    }

    void set(std::chrono::steady_clock::duration after) {
        clear();
        due_ = coarse_steady_now() + after;
        set_ = true;
    }

    void arm_before_wait() {
        if (!set_ || armed_) return;
        armed_ = true;
        if (!state_) {
            state_ = std::make_shared<State>(State{socket_});
            timer_.emplace(socket_->get_executor());
        }
        const std::uint64_t armed = ++state_->generation;
        timer_->expires_at(due_);
        // A wait that was cancelled, or that belongs to an earlier arm, touches nothing.
        timer_->async_wait([state = state_, armed](const boost::system::error_code& error) {
            if (error || armed != state->generation || state->socket == nullptr) return;
            state->expired = true;
            boost::system::error_code ignored;
            state->socket->cancel(ignored);
        });
    }

    void clear() {
        set_ = false;
        if (!armed_) return;
        armed_ = false;
        ++state_->generation;
        timer_->cancel();
    }

    // For a wait that is known to come.
    void arm(std::chrono::steady_clock::duration after) {
        set(after);
        arm_before_wait();
    }
    void disarm() { clear(); }

    bool expired() const { return state_ && state_->expired; }

private:
    struct State {
        boost::asio::ip::tcp::socket* socket;
        std::uint64_t generation = 0;
        bool expired = false;
    };
    boost::asio::ip::tcp::socket* socket_;
    std::shared_ptr<State> state_;  // with the timer, from the first arm
    std::optional<boost::asio::steady_timer> timer_;
    std::chrono::steady_clock::time_point due_;
    bool set_ = false;
    bool armed_ = false;
};

}  // namespace marrowfen::hub
