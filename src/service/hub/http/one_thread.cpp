#include "service/hub/http/one_thread.hpp"

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

namespace marrowfen::hub {

namespace asio = boost::asio;

bool runs_on_one_thread(asio::ip::tcp::socket& socket) {
    // An io_context hands out its implementation directly; any other context (a thread_pool) is
    // asked through its service registry, under the registry's lock.
    if (const auto* worker = socket.get_executor().target<asio::io_context::executor_type>())
        return asio::use_service<asio::detail::io_context_impl>(worker->context()).concurrency_hint() == 1;
    asio::execution_context& context = asio::query(socket.get_executor(), asio::execution::context);
    return asio::has_service<asio::detail::scheduler>(context) &&
           asio::use_service<asio::detail::scheduler>(context).concurrency_hint() == 1;
}

}  // namespace marrowfen::hub
