#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub {

// The listening socket's readiness on the runtime: the accept loop waits here whenever accept would
// block. No thread is given to the listener.
class ListenerWait {
public:
    // Registers `listener` with the runtime of `executor` and reads its bound address back. On failure
    // the socket is closed.
    static Result<ListenerWait, SocketError> register_listener(const boost::asio::any_io_executor& executor,
                                                               NativeSocket listener);

    ListenerWait(ListenerWait&&) noexcept;
    ListenerWait& operator=(ListenerWait&&) noexcept;
    ~ListenerWait();

    // Completes once a connection may be waiting; false when the wait itself failed.
    boost::asio::awaitable<bool> readable();

private:
    struct State;
    explicit ListenerWait(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace marrowfen::hub
