#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

// Runs `work` on `blocking` (in place when there is none) and resumes the caller on its own
// executor with the answer. Both must outlive the await.
boost::asio::awaitable<Response> run_blocking(const boost::asio::any_io_executor& blocking,
                                              const BlockingWork& work);

// The same for a caller that is no coroutine: `done` gets the answer on the thread that ran it.
void post_blocking(const boost::asio::any_io_executor& blocking, BlockingWork work,
                   std::function<void(Response)> done);

}  // namespace marrowfen::hub
