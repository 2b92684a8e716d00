// The listener's one observable setup failure: the port is already taken, which ends the process.
// Under Wine, fatal_line_under_wine.sh also sees the event log's report of the line.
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

// Holds the port. No address-reuse option, so that the service's bind must fail on every platform.
// A port held by another process (a service that is stopping, say) may be let go at any moment,
// and the service under test would then serve for ever: then the test cannot run.
class PortHolder {
public:
    PortHolder() {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 47890}, error_);
        if (!error_) acceptor_.listen();
    }
    const boost::system::error_code& error() const { return error_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    boost::system::error_code error_;
};

TEST(ServeControlApi, PortAlreadyTakenIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this body again and finds the port held by the test itself.
    const bool in_death_test_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    PortHolder holder;
    if (holder.error() && !(in_death_test_child && holder.error() == asio::error::address_in_use))
        GTEST_SKIP() << "cannot hold the port: " << holder.error().message();

    const std::string message = std::string(
                                    "error binding to 127\\.0\\.0\\.1:47890: error creating server listener: "
                                    ".+ \\(os error ") +
                                ADDRESS_IN_USE + "\\)";
    EXPECT_EXIT(serve_until_the_process_ends(), ::testing::ExitedWithCode(1), message);
}

// The process as fatal_line_under_wine.sh runs it: under Wine, Wine's own debug output goes to
// the Linux standard error of the process that was started from Linux, and not where a death test
// could read it, so the script runs this and reads both the line and the event log's report.
// Disabled: it ends the test process with exit code 1.
TEST(ServeControlApi, DISABLED_PortAlreadyTakenEndsTheProcess) {
    PortHolder holder;
    if (holder.error()) GTEST_SKIP() << "cannot hold the port: " << holder.error().message();
    serve_until_the_process_ends();
}

}  // namespace
}  // namespace marrowfen::hub
