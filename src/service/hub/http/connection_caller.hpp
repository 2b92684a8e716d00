#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

// The routes of one connection: `routes` with the connection's caller on every request head they
// see, so that a route that names its caller finds it, looked up once for the connection.
SharedRoutes routes_naming_caller(SharedRoutes routes, const boost::asio::ip::tcp::socket& socket);

}  // namespace marrowfen::hub
