#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace marrowfen::hub {

// Whether the socket's handlers all run on one thread: its runtime was made for one (an io_context
// with concurrency hint 1, as every worker's is, or a thread_pool of one thread).
bool runs_on_one_thread(boost::asio::ip::tcp::socket& socket);

}  // namespace marrowfen::hub
