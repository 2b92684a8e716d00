#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

namespace marrowfen::hub {

// The deadlines of the connections that one single-threaded runtime serves, in the order they fall
// due, behind one timer. Arming a deadline links it into the list and clearing it unlinks it; the
// timer is set only when a deadline comes before the one it waits for, and is never cancelled, so
// the many deadlines that are cleared long before they fall due cost no timer work at all. Used
// only from the runtime's one thread.
class DeadlineQueue : public boost::asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;

    // One armed deadline; it lives where its owner does and is linked while armed.
    struct Entry {
        Clock::time_point due;
        boost::asio::ip::tcp::socket* socket = nullptr;  // cancelled when the deadline passes
        bool expired = false;
        bool linked = false;
        Entry* earlier = nullptr;
        Entry* later = nullptr;
    };

    static inline boost::asio::execution_context::id id;

    explicit DeadlineQueue(boost::asio::execution_context& context);
    DeadlineQueue(const DeadlineQueue&) = delete;
    DeadlineQueue& operator=(const DeadlineQueue&) = delete;

    // The queue of the runtime that runs the socket, where one thread runs it; otherwise none.
    static DeadlineQueue* serving(boost::asio::ip::tcp::socket& socket);

    void add(Entry& entry);
    void remove(Entry& entry);

private:
    void shutdown() override;
    void wait_for(Clock::time_point due);
    void expire_due();

    std::optional<boost::asio::steady_timer> timer_;  // made with the first socket's executor
    std::optional<Clock::time_point> waiting_for_;    // the expiry of the timer's wait under way
    std::uint64_t wait_generation_ = 0;               // a wait that was replaced finds another number
    Entry* earliest_ = nullptr;
    Entry* latest_ = nullptr;
    bool shut_down_ = false;
};

}  // namespace marrowfen::hub
