#pragma once

// What the connection fuzz targets share: the route table they serve, a connected socket pair on
// one io_context, and the checks of answer fields.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string_view>
#include <utility>

#include "service/hub/http/message.hpp"

namespace marrowfen::fuzz {

namespace hub = marrowfen::hub;

// Prints what went wrong and aborts, which libFuzzer reports as a crash with the input.
[[noreturn]] void fail(const char* target, const char* what, std::string_view detail = {});

// The program that POST /start is given in place of the one its body names. A bare name is only
// searched for, in the service's own directory, the system directories and PATH; none of them has
// a file of this name, so the launch fails with "program not found" before anything is spawned.
inline constexpr std::string_view ABSENT_PROGRAM = "marrowfen-fuzz-absent-program";

// The real route table (route_table), with its blocking work run on `executor`, except that a start
// body that decodes is replaced by one naming ABSENT_PROGRAM: every route answers as it does in the
// service, and no input ever launches a program.
hub::SharedRoutes harmless_routes(const boost::asio::any_io_executor& executor);

// The status the route table gives a start body, with ABSENT_PROGRAM in place of its program.
unsigned start_body_status(const hub::RequestHead& head, std::string_view body);

// A connected pair of stream sockets on `io`: the service's end as the TCP socket its connection
// code takes, and the peer's end. Both are non-blocking and registered with `io`.
struct SocketPair {
    boost::asio::ip::tcp::socket service;
    boost::asio::local::stream_protocol::socket peer;
};
SocketPair make_socket_pair(boost::asio::io_context& io);

// An IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool is_imf_fixdate(std::string_view text);

// Field names of answers: a token in lower case.
bool is_lower_case_token(std::string_view text);

// Every status this service answers with.
bool is_known_status(unsigned status);

// Letters compared without regard to case.
bool iequals(std::string_view a, std::string_view b);

// Decimal digits only, at most 18 of them, as a number.
bool parse_decimal(std::string_view text, std::size_t& number);

}  // namespace marrowfen::fuzz
