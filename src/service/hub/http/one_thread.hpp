#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/concurrency_hint.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace marrowfen::hub {

// The concurrency hint of a worker's io_context. One thread runs each worker, and only that thread
// uses the worker's sockets and timers (other threads hand work over with post), so on POSIX the
// reactor need not lock a socket's state for each operation. Asio's completion port on Windows
// takes no such hint; there it is made for one thread.
#ifdef _WIN32
inline constexpr int WORKER_CONCURRENCY_HINT = 1;
#else
inline constexpr int WORKER_CONCURRENCY_HINT = BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO;
#endif

// Whether the socket's handlers all run on one thread: its runtime was made for one (an io_context
// with concurrency hint 1 or WORKER_CONCURRENCY_HINT, as every worker's is, or a thread_pool of one
// thread).
bool runs_on_one_thread(const boost::asio::any_io_executor& executor);
inline bool runs_on_one_thread(boost::asio::ip::tcp::socket& socket) {
    return runs_on_one_thread(socket.get_executor());
}

}  // namespace marrowfen::hub
