#include "service/hub/http/one_thread.hpp"

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

namespace marrowfen::hub {

namespace asio = boost::asio;

namespace {

bool one_thread_hint(int hint) { return hint == 1 || hint == WORKER_CONCURRENCY_HINT; }

}  // namespace

bool runs_on_one_thread(const asio::any_io_executor& executor) {
    // An io_context hands out its implementation directly; any other context (a thread_pool) is
    // asked through its service registry, under the registry's lock.
    if (const auto* worker = executor.target<asio::io_context::executor_type>())
        return one_thread_hint(
            asio::use_service<asio::detail::io_context_impl>(worker->context()).concurrency_hint());
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    return asio::has_service<asio::detail::scheduler>(context) &&
           one_thread_hint(asio::use_service<asio::detail::scheduler>(context).concurrency_hint());
}

}  // namespace marrowfen::hub
