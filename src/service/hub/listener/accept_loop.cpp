#include "service/hub/listener/accept_loop.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/serve_connection.hpp"
#include "service/hub/listener/wait.hpp"
#include "service/hub/platform/process_exit.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr auto ACCEPT_PAUSE = std::chrono::seconds(1);
constexpr auto SHED_PAUSE = std::chrono::milliseconds(10);

// What the accept loops share: the connections they hold, and the end of serving, which one loop
// brings about for all of them.
struct Serving {
    SharedRoutes routes;
    std::size_t capacity = 0;
    std::shared_ptr<ConnectionTracker> tracker;
    std::atomic<bool> ended = false;
    // The awaited loop's listener, cancelled when another loop ends serving so that it ends too.
    // Set and cleared on `first_executor` only.
    asio::any_io_executor first_executor;
    ListenerWait* first_listener = nullptr;
};

void end_serving(const std::shared_ptr<Serving>& serving) {
    if (serving->ended.exchange(true)) return;
    asio::post(serving->first_executor, [serving] {
        if (serving->first_listener != nullptr) serving->first_listener->cancel();
    });
}

// Hands an accepted connection to a task of its own on its executor. One whose local address cannot
// be read (it was reset meanwhile, or the system is short of memory) is closed, and only it fails.
void start_connection(tcp::socket socket, const Serving& serving) {
    boost::system::error_code ec;
    socket.local_endpoint(ec);
    if (ec) {
        socket.close(ec);
        return;
    }
    asio::any_io_executor connection_executor = socket.get_executor();
    auto entry = serving.tracker->open(connection_executor);
    asio::co_spawn(connection_executor,
                   serve_connection(std::move(socket), serving.routes, {}, std::move(entry)), asio::detached);
}

asio::awaitable<void> accept_loop(AcceptSite& site, const Serving& serving) {
    ConnectionTracker& tracker = *serving.tracker;
    AcceptFailures failures;
    std::size_t turn = 0;
    for (;;) {
        const asio::any_io_executor& serves_on = site.serves_on[turn++ % site.serves_on.size()];
        Result<tcp::socket, AcceptFailure> accepted = co_await site.listener.next_connection(serves_on);
        if (serving.ended) co_return;
        if (accepted) {
            failures.recovered();
            // Near the limit, every new connection costs the oldest idle one its place, so idle
            // clients cannot lock the others out. The shed comes before the newcomer counts, so
            // that it is never the newcomer.
            if (tracker.count() + 1 >= serving.capacity) tracker.shed_oldest_idle();
            start_connection(std::move(*accepted), serving);
            continue;
        }
        if (accepted.error() == AcceptFailure::descriptors || accepted.error() == AcceptFailure::other) {
            // Out of descriptors, retrying at once would spin: connection attempts wait in the
            // backlog meanwhile, and an idle connection shed makes room soon. Any other failure
            // pauses for a second, and one that lasts ends serving. The timer is made only here:
            // on Windows a runtime's first timer starts a thread of Asio's that wakes every five
            // minutes.
            std::chrono::steady_clock::duration pause_for = ACCEPT_PAUSE;
            if (accepted.error() == AcceptFailure::descriptors) {
                failures.recovered();
                if (tracker.shed_oldest_idle()) pause_for = SHED_PAUSE;
            } else if (failures.failed(std::chrono::steady_clock::now())) {
                co_return;
            }
            asio::steady_timer pause(site.runs_on, pause_for);
            co_await pause.async_wait(no_throw);
        }
    }
}

// A loop of its own worker's, which ends serving when it ends.
asio::awaitable<void> run_accept_loop(AcceptSite site, std::shared_ptr<Serving> serving) {
    try {
        co_await accept_loop(site, *serving);
    } catch (const std::bad_alloc&) {
        fatal_error("error serving 127.0.0.1:47890: out of memory");
    } catch (const std::exception&) {
        fatal_error("error serving 127.0.0.1:47890: the accept loop failed");
    }
    end_serving(serving);
}

}  // namespace

asio::awaitable<Result<void, SocketError>> serve_listener(NativeSocket listener,
                                                          std::vector<asio::any_io_executor> more_workers,
                                                          SharedRoutes routes, std::size_t capacity,
                                                          std::function<void()> on_listening,
                                                          std::shared_ptr<ConnectionTracker> tracker) {
    const asio::any_io_executor own = co_await asio::this_coro::executor;
    std::vector<asio::any_io_executor> workers{own};
    workers.insert(workers.end(), more_workers.begin(), more_workers.end());
    Result<std::vector<AcceptSite>, SocketError> sites = co_await share_listener(listener, workers);
    if (!sites) co_return sites.error();
    if (on_listening) on_listening();

    auto serving = std::make_shared<Serving>();
    serving->routes = std::move(routes);
    serving->capacity = capacity;
    serving->tracker = std::move(tracker);
    serving->first_executor = workers.front();
    for (std::size_t i = 1; i < sites->size(); ++i) {
        AcceptSite& site = (*sites)[i];
        asio::any_io_executor runs_on = site.runs_on;
        asio::co_spawn(runs_on, run_accept_loop(std::move(site), serving), asio::detached);
    }
    // The first site's loop runs here, and serving ends with it.
    AcceptSite& first = sites->front();
    serving->first_listener = &first.listener;
    co_await accept_loop(first, *serving);
    serving->first_listener = nullptr;
    end_serving(serving);
    co_return Result<void, SocketError>{};
}

}  // namespace marrowfen::hub
