#include "service/hub/serve_control_api.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "service/hub/api/router.hpp"
#include "service/hub/listener/accept_loop.hpp"
#include "service/hub/listener/socket.hpp"
#include "service/hub/platform/os_error.hpp"
#include "service/hub/platform/process_exit.hpp"

namespace marrowfen::hub {

namespace {

[[noreturn]] void listener_setup_failed(const SocketError& error) {
    fatal_error("error binding to 127.0.0.1:47890: error creating server listener: " +
                os_error_text(error.code));
}

}  // namespace

boost::asio::awaitable<void> serve_control_api(boost::asio::any_io_executor workers) {
    auto routes = std::make_shared<const Routes>(route_table());
    Result<NativeSocket, SocketError> created = create_listener_socket();
    if (!created) listener_setup_failed(created.error());
    Result<void, SocketError> served =
        co_await serve_listener(*created, std::move(workers), std::move(routes));
    if (!served) listener_setup_failed(served.error());
}

}  // namespace marrowfen::hub
