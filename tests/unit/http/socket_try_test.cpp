// A write that does not wait sends its two parts in order, whichever way it hands them to the
// system, and says how much the socket took when it could not take all of it.
#include "service/hub/http/socket_try.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstddef>
#include <string>

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Connected {
    asio::io_context io;
    tcp::socket server{io};
    tcp::socket client{io};
    Connected() {
        tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    std::string receive(std::size_t size) {
        std::string got(size, '\0');
        asio::read(client, asio::buffer(got));
        return got;
    }
};

std::string pattern(std::size_t size, char first) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 23);
    return text;
}

TEST(TryWrite, SendsBothPartsInOrder) {
    // Sizes around the point where the parts stop being joined into one buffer.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0},     {120, 0},   {0, 120},  {150, 7},
                                                         {300, 212}, {300, 213}, {1, 4000}, {70000, 3}};
    for (const auto& [first_size, second_size] : cases) {
        Connected pair;
        const std::string first = pattern(first_size, 'a');
        const std::string second = pattern(second_size, 'A');
        boost::system::error_code ec;
        const std::size_t written =
            try_write(pair.server, asio::buffer(first), asio::buffer(second), ec, ThenEnd::no);
        EXPECT_FALSE(ec) << first_size << "+" << second_size << ": " << ec.message();
        EXPECT_EQ(written, first_size + second_size);
        EXPECT_EQ(pair.receive(written), first + second) << first_size << "+" << second_size;
    }
}

TEST(TryWrite, ReportsWhatAFullSocketTook) {
    Connected pair;
    pair.server.set_option(asio::socket_base::send_buffer_size(4096));
    pair.client.set_option(asio::socket_base::receive_buffer_size(65536));
    const std::string first = pattern(300, 'a');
    const std::string second = pattern(1024 * 1024, 'A');
    boost::system::error_code ec;
    const std::size_t written = try_write(pair.server, asio::buffer(first), asio::buffer(second), ec);
    ASSERT_EQ(ec, asio::error::would_block);
    ASSERT_GT(written, first.size());
    ASSERT_LT(written, first.size() + second.size());
    EXPECT_EQ(pair.receive(written), (first + second).substr(0, written));
}

}  // namespace
}  // namespace marrowfen::hub
