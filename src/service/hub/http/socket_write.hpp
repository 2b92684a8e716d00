#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

namespace marrowfen::hub {

// Whether the sender ends its side of the connection right after a write.
enum class ThenEnd { no, yes };

// Writes `first` and then `second` whole; false when the socket fails first. When the sender ends
// its side next (ThenEnd::yes: a shutdown or a close at once), the system may hold the last bytes
// back for that, so that they leave with the FIN in one segment (MSG_MORE, where there is one).
boost::asio::awaitable<bool> write_socket(boost::asio::ip::tcp::socket& socket, std::string_view first,
                                          std::string_view second, ThenEnd then_end = ThenEnd::no);

}  // namespace marrowfen::hub
