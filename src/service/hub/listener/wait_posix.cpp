#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/hub/listener/wait.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ListenerWait::State {
    tcp::acceptor acceptor;
};

Result<ListenerWait, SocketError> ListenerWait::register_listener(const asio::any_io_executor& executor,
                                                                  NativeSocket listener) {
    auto state = std::make_unique<State>(State{tcp::acceptor(executor)});
    boost::system::error_code ec;
    state->acceptor.assign(tcp::v4(), listener, ec);
    if (ec) {
        close_native_socket(listener);
        return socket_error(ec.value());
    }
    // Reading the bound address back is the last check of the setup.
    if (auto port = local_port(listener); !port) {
        state->acceptor.close(ec);
        return port.error();
    }
    return ListenerWait(std::move(state));
}

ListenerWait::ListenerWait(std::unique_ptr<State> state) : state_(std::move(state)) {}
ListenerWait::ListenerWait(ListenerWait&&) noexcept = default;
ListenerWait& ListenerWait::operator=(ListenerWait&&) noexcept = default;
ListenerWait::~ListenerWait() = default;

asio::awaitable<bool> ListenerWait::readable() {
    auto [ec] =
        co_await state_->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace marrowfen::hub
