// The listener's one observable setup failure: the port is already taken, which ends the process.
#include "service/hub/serve_control_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

#ifdef _WIN32
constexpr const char* ADDRESS_IN_USE = "10048";  // WSAEADDRINUSE
#else
constexpr const char* ADDRESS_IN_USE = "98";  // EADDRINUSE
#endif

void serve_until_the_process_ends() {
    asio::io_context io;
    asio::co_spawn(io, serve_control_api({}), asio::detached);
    io.run();
}

TEST(ServeControlApi, PortAlreadyTakenIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Holds the port. No address-reuse option, so that the service's bind must fail on every
    // platform. The death test's child runs this body again and finds the port held by the test
    // itself. A port held by another process (a service that is stopping, say) may be let go at
    // any moment, and the service under test would then serve for ever: the test cannot run.
    const bool in_death_test_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    asio::io_context io;
    tcp::acceptor holder(io);
    holder.open(tcp::v4());
    boost::system::error_code ec;
    holder.bind({asio::ip::make_address_v4("127.0.0.1"), 47890}, ec);
    if (ec && !(in_death_test_child && ec == asio::error::address_in_use))
        GTEST_SKIP() << "cannot hold the port: " << ec.message();
    if (!ec) holder.listen();

    const std::string message = std::string(
                                    "error binding to 127\\.0\\.0\\.1:47890: error creating server listener: "
                                    ".+ \\(os error ") +
                                ADDRESS_IN_USE + "\\)";
    EXPECT_EXIT(serve_until_the_process_ends(), ::testing::ExitedWithCode(1), message);
}

}  // namespace
}  // namespace marrowfen::hub
