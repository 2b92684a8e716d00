#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "service/hub/platform/process_exit.hpp"
#include "service/hub/platform/processors.hpp"
#include "service/hub/serve_control_api.hpp"
#include "service/windows/service_control.hpp"

namespace marrowfen::windows {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> run_service(ServiceConnection& connection,
                                  std::vector<asio::any_io_executor> more_workers) {
    if (register_control_handler(connection)) co_return;
    if (!RUNNING_REPORT_WAITS_FOR_LISTENER) {
        if (report_running(connection)) co_return;
        co_await hub::serve_control_api(std::move(more_workers));
        co_return;
    }
    // A report that fails here leaves the manager waiting for one; it gives up on the start at its
    // own timeout, as for any service that never reports.
    co_await hub::serve_control_api(std::move(more_workers), [&connection] { report_running(connection); });
}

// An exception that escapes where none can be caught (a destructor that throws while memory runs
// out, say) ends the process as any fatal error does, with its one line.
[[noreturn]] void on_terminate() {
    bool out_of_memory = false;
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        } catch (...) {
            // Any other cause has the general line.
        }
    }
    hub::fatal_error(out_of_memory ? "error serving 127.0.0.1:47890: out of memory"
                                   : "error serving 127.0.0.1:47890: a fatal error");
}

// A handler that throws on a worker leaves its runtime stopped and its connections unserved: the
// process ends as after any fatal error, for its service manager to restart it.
void run_worker(asio::io_context& context) {
    try {
        context.run();
    } catch (const std::bad_alloc&) {
        hub::fatal_error("error serving 127.0.0.1:47890: out of memory");
    } catch (const std::exception&) {
        hub::fatal_error("error serving 127.0.0.1:47890: a worker failed");
    }
}

// The workers beside the service thread: one runtime and one thread each, so that a connection's
// handlers never change threads and no runtime needs locks between threads.
class MoreWorkers {
public:
    // A service that cannot start all its workers would serve short-handed or not at all: it ends
    // with its one line, before it listens or reports to its manager.
    explicit MoreWorkers(unsigned count) {
        try {
            for (unsigned i = 0; i < count; ++i) {
                Worker& worker = workers_.emplace_back();
                worker.thread = std::thread([&context = worker.context] { run_worker(context); });
            }
        } catch (const std::system_error& failed) {
            hub::fatal_error(
                std::string("error serving 127.0.0.1:47890: a worker thread cannot be started: ") +
                failed.what());
        } catch (const std::bad_alloc&) {
            hub::fatal_error("error serving 127.0.0.1:47890: out of memory");
        }
    }
    MoreWorkers(const MoreWorkers&) = delete;
    MoreWorkers& operator=(const MoreWorkers&) = delete;
    ~MoreWorkers() { stop(); }

    std::vector<asio::any_io_executor> executors() {
        std::vector<asio::any_io_executor> executors;
        for (Worker& worker : workers_) executors.push_back(worker.context.get_executor());
        return executors;
    }

    // Ends the threads; the runtimes stay until this goes.
    void stop() {
        for (Worker& worker : workers_) worker.context.stop();
        for (Worker& worker : workers_) {
            if (worker.thread.joinable()) worker.thread.join();
        }
    }

private:
    struct Worker {
        asio::io_context context{1};  // run by one thread
        asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
        std::thread thread;
    };
    std::list<Worker> workers_;  // never moves a worker: its thread holds its context
};

}  // namespace

void service_main(ServiceConnection& connection) {
    std::set_terminate(on_terminate);
    // The service thread runs the accept loop and is a worker too; one more worker per further
    // processor. The other workers outlive the service thread's runtime, whose pending accept may
    // hold a socket of theirs.
    const unsigned processors = hub::usable_processors();
    MoreWorkers more_workers(processors - 1);
    auto service_context = std::make_unique<asio::io_context>(1);

    // The service thread serves connections too: when run_service ends, its runtime stops with
    // them, and so do the other workers'. It ends of itself only before serving begins (the
    // registration or the report failed); serving that ends ends the process.
    asio::co_spawn(*service_context, run_service(connection, more_workers.executors()),
                   [&context = *service_context](const std::exception_ptr& failed) {
                       if (failed) hub::fatal_error("error serving 127.0.0.1:47890: the service task failed");
                       context.stop();
                   });
    run_worker(*service_context);
    more_workers.stop();
    // The service thread's runtime goes first: what it has pending (what is left of run_service) may
    // hold work of the workers, which hold none of its.
    service_context.reset();
}

}  // namespace marrowfen::windows
