// The listening socket must stay out of launched children and never block the loop,
// and every accepted connection sends small answers at once (TCP_NODELAY).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;

bool closes_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool no_delay(int fd) {
    int value = 0;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 && value != 0;
}

// Connections inherit TCP_NODELAY from the listener; children close every descriptor above their
// standard ones as they start (see the launch tests), so accepted sockets need no flag of their own.
TEST(ListenerSocket, ListenerClosesOnExecAndItsConnectionsDoNotDelay) {
    Result<NativeSocket, SocketError> created = create_listener_socket(0);
    ASSERT_TRUE(created.has_value());
    const int listener = *created;
    EXPECT_TRUE(closes_on_exec(listener));
    EXPECT_TRUE(non_blocking(listener));
    int accepts_connections = 0;
    socklen_t size = sizeof accepts_connections;
    ASSERT_EQ(::getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &accepts_connections, &size), 0);
    EXPECT_EQ(accepts_connections, 1);

    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address_v4("127.0.0.1"), *local_port(listener)});
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, -1), 1);  // the handshake may still be under way
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(no_delay(accepted));
    close_native_socket(accepted);
    close_native_socket(listener);
}

TEST(ListenerSocket, ClassesAcceptErrors) {
    EXPECT_EQ(classify_accept_error(EAGAIN), AcceptFailure::would_block);
    EXPECT_EQ(classify_accept_error(ECONNABORTED), AcceptFailure::connection_only);
    EXPECT_EQ(classify_accept_error(ECONNRESET), AcceptFailure::connection_only);
    EXPECT_EQ(classify_accept_error(ECONNREFUSED), AcceptFailure::connection_only);
    EXPECT_EQ(classify_accept_error(EMFILE), AcceptFailure::descriptors);
    EXPECT_EQ(classify_accept_error(ENFILE), AcceptFailure::descriptors);
    EXPECT_EQ(classify_accept_error(ENOBUFS), AcceptFailure::descriptors);
    EXPECT_EQ(classify_accept_error(EBADF), AcceptFailure::other);
}

}  // namespace
}  // namespace marrowfen::hub
