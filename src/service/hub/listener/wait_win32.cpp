#include <winsock2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <chrono>

#include "service/hub/listener/wait.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;

// Asio's own wait for a readable stream socket on Windows is a zero-byte receive, which a listening
// socket cannot take. Readiness comes from an event that Winsock sets while a connection is pending
// instead.
constexpr auto READINESS_RECHECK = std::chrono::milliseconds(250);

struct ListenerWait::State {
    State(const asio::any_io_executor& executor, NativeSocket socket, WSAEVENT event)
        : listener(socket), pending(event), pending_handle(executor, event) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { close_native_socket(listener); }

    NativeSocket listener;
    WSAEVENT pending;
    asio::windows::object_handle pending_handle;  // owns the event
};

Result<ListenerWait, SocketError> ListenerWait::register_listener(const asio::any_io_executor& executor,
                                                                  NativeSocket listener) {
    const WSAEVENT pending = WSACreateEvent();
    if (pending == WSA_INVALID_EVENT) {
        const int code = WSAGetLastError();
        close_native_socket(listener);
        return socket_error(code);
    }
    auto state = std::make_unique<State>(executor, listener, pending);
    if (WSAEventSelect(listener, pending, FD_ACCEPT) == SOCKET_ERROR) return socket_error(WSAGetLastError());
    // Reading the bound address back is the last check of the setup.
    if (auto port = local_port(listener); !port) {
        return port.error();
    }
    return ListenerWait(std::move(state));
}

ListenerWait::ListenerWait(std::unique_ptr<State> state) : state_(std::move(state)) {}
ListenerWait::ListenerWait(ListenerWait&&) noexcept = default;
ListenerWait& ListenerWait::operator=(ListenerWait&&) noexcept = default;
ListenerWait::~ListenerWait() = default;

asio::awaitable<bool> ListenerWait::readable() {
    // The event is the readiness notice, but under Wine it has been seen to stay unset while
    // connections waited in the backlog. A short timer ends the wait as well, so the accept loop
    // looks again (and finds would-block when nothing is there).
    asio::steady_timer fallback(state_->pending_handle.get_executor(), READINESS_RECHECK);
    fallback.async_wait([handle = &state_->pending_handle](const boost::system::error_code& ec) {
        if (!ec) handle->cancel();
    });
    auto [ec] = co_await state_->pending_handle.async_wait(asio::as_tuple(asio::use_awaitable));
    fallback.cancel();
    if (ec && ec != asio::error::operation_aborted) co_return false;
    // Reset before the caller accepts: a connection that arrives after its last accept sets the event
    // again, since every accept call re-enables the FD_ACCEPT notice.
    WSANETWORKEVENTS events{};
    co_return WSAEnumNetworkEvents(state_->listener, state_->pending, &events) != SOCKET_ERROR;
}

}  // namespace marrowfen::hub
