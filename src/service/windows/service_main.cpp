#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>
#include <vector>

#include "service/hub/serve_control_api.hpp"
#include "service/windows/service_control.hpp"

namespace marrowfen::windows {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> run_service(ServiceConnection& connection, asio::any_io_executor workers) {
    if (register_control_handler(connection)) co_return;
    if (report_running(connection)) co_return;
    co_await hub::serve_control_api(std::move(workers));
}

// The worker threads that serve connections, HTTP/2 streams and handlers: one per logical
// processor. Empty when they cannot all be started.
std::vector<std::thread> start_workers(asio::io_context& context) {
    unsigned count = std::thread::hardware_concurrency();
    if (count == 0) count = 1;
    std::vector<std::thread> threads;
    try {
        threads.reserve(count);
        for (unsigned i = 0; i < count; ++i) threads.emplace_back([&context] { context.run(); });
    } catch (const std::exception&) {
        context.stop();
        for (auto& thread : threads) thread.join();
        threads.clear();
    }
    return threads;
}

}  // namespace

void service_main(ServiceConnection& connection) {
    // The accept loop runs on this thread; everything it accepts runs on the workers. The workers'
    // context outlives the accept loop's, whose pending accept may hold a socket of theirs.
    asio::io_context workers;
    asio::io_context accept_context(1);
    auto keep_running = asio::make_work_guard(workers);
    std::vector<std::thread> threads = start_workers(workers);
    if (threads.empty()) return;

    asio::co_spawn(accept_context, run_service(connection, workers.get_executor()), asio::detached);
    try {
        accept_context.run();
    } catch (const std::exception&) {
        // Serving failed; the outcome is dropped like any other end of run_service.
    }

    keep_running.reset();
    workers.stop();
    for (auto& thread : threads) thread.join();
}

}  // namespace marrowfen::windows
