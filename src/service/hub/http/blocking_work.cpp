#include "service/hub/http/blocking_work.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace marrowfen::hub {

namespace asio = boost::asio;

namespace {

asio::awaitable<Response> run_here(const BlockingWork& work) { co_return work.run(); }

}  // namespace

asio::awaitable<Response> run_blocking(const asio::any_io_executor& blocking, const BlockingWork& work) {
    if (!blocking) co_return work.run();
    // Arguments by reference and a named task: GCC 12 destroys class-type arguments and lambda
    // captures of coroutines started inside a co_await expression twice.
    asio::awaitable<Response> task = run_here(work);
    Response response = co_await asio::co_spawn(blocking, std::move(task), asio::use_awaitable);
    co_return response;
}

void post_blocking(const asio::any_io_executor& blocking, BlockingWork work,
                   std::function<void(Response)> done) {
    auto run = [work = std::move(work), done = std::move(done)] { done(work.run()); };
    if (blocking) {
        asio::post(blocking, std::move(run));
    } else {
        run();
    }
}

}  // namespace marrowfen::hub
