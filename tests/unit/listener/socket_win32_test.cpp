// The listening and accepted sockets must stay out of launched children and share their port with no
// other socket; an accepted one must know its addresses.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <optional>

#include "service/hub/listener/socket.hpp"
#include "service/hub/listener/wait.hpp"
#include "support/hang_guard.hpp"

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A Winsock socket is a kernel handle, so the handle call can read its inherit flag. If that call
// fails, flags stays 0 and the result reads as not inheritable; the EXPECT_TRUE is what keeps such
// a failure from passing unnoticed.
bool inheritable(NativeSocket socket) {
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Starts from -1, so a query that fails cannot be taken for an option that is 0 or 1.
int socket_option(NativeSocket socket, int name) {
    int value = -1;
    int size = sizeof value;
    EXPECT_EQ(getsockopt(socket, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size), 0) << name;
    return value;
}

TEST(ListenerSocket, ListenerAndAcceptedSocketsAreNotInherited) {
    Result<NativeSocket, SocketError> created = create_listener_socket(0);
    ASSERT_TRUE(created.has_value());
    const NativeSocket listener = *created;
    EXPECT_FALSE(inheritable(listener));
    EXPECT_EQ(socket_option(listener, SO_REUSEADDR), 0);
    EXPECT_EQ(socket_option(listener, SO_EXCLUSIVEADDRUSE), 0);
    EXPECT_EQ(socket_option(listener, SO_ACCEPTCONN), 1);
    const std::uint16_t port = *local_port(listener);

    // The accept as the accept loop makes it, onto a second runtime as the workers are.
    asio::io_context accepting;
    asio::io_context connections;
    Result<ListenerWait, SocketError> registered =
        ListenerWait::register_listener(accepting.get_executor(), listener);
    ASSERT_TRUE(registered.has_value());
    // Two layers to tell apart: an empty optional means the coroutine never finished, a Result
    // with an error means the accept itself failed. Hence the two assertions before the double
    // dereference below.
    std::optional<Result<tcp::socket, AcceptFailure>> accepted;
    asio::co_spawn(
        accepting,
        [&]() -> asio::awaitable<void> {
            accepted.emplace(co_await registered->next_connection(connections.get_executor()));
        },
        asio::detached);
    tcp::socket client(connections);
    // Nothing has run the accepting runtime yet, so the coroutine has not started. This blocking
    // connect still returns, because the system completes the handshake from the listener's
    // backlog.
    client.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    accepting.run_for(test_support::HANG_GUARD);
    ASSERT_TRUE(accepted.has_value());
    ASSERT_TRUE(accepted->has_value());
    // A reference: the socket stays owned by the optional, which is declared after both runtimes
    // and so is destroyed before them.
    tcp::socket& connection = **accepted;
    EXPECT_FALSE(inheritable(connection.native_handle()));
    // Both addresses as the client sees them, which takes the listener's accept context.
    boost::system::error_code ec;
    EXPECT_EQ(connection.local_endpoint(ec), client.remote_endpoint());
    EXPECT_FALSE(ec);
    EXPECT_EQ(connection.remote_endpoint(ec), client.local_endpoint());
    EXPECT_FALSE(ec);
    // Its completions arrive on the runtime it was given.
    asio::write(client, asio::buffer("x", 1));
    char byte = 0;
    // The handler ignores its outcome, since the byte changing from 0 to 'x' is the proof. Only
    // the connections runtime is run from here on, so a socket tied to the accepting one would
    // leave the byte at 0.
    connection.async_read_some(asio::buffer(&byte, 1), [](const boost::system::error_code&, std::size_t) {});
    connections.run_for(test_support::HANG_GUARD);
    EXPECT_EQ(byte, 'x');
}

TEST(ListenerSocket, ClassesAcceptErrors) {
    EXPECT_EQ(classify_accept_error(WSAEWOULDBLOCK), AcceptFailure::would_block);
    EXPECT_EQ(classify_accept_error(WSAECONNABORTED), AcceptFailure::connection_only);
    EXPECT_EQ(classify_accept_error(WSAECONNRESET), AcceptFailure::connection_only);
    EXPECT_EQ(classify_accept_error(WSAECONNREFUSED), AcceptFailure::connection_only);
    // An overlapped accept reports its failure as a system code rather than a WSA one, so both
    // families must map to the same classes.
    EXPECT_EQ(classify_accept_error(ERROR_NETNAME_DELETED), AcceptFailure::connection_only);
    EXPECT_EQ(classify_accept_error(ERROR_CONNECTION_ABORTED), AcceptFailure::connection_only);
    EXPECT_EQ(classify_accept_error(WSAEMFILE), AcceptFailure::descriptors);
    EXPECT_EQ(classify_accept_error(WSAENOBUFS), AcceptFailure::descriptors);
    // A cancelled accept says nothing about a single connection, so it must not be classed as
    // connection_only.
    EXPECT_EQ(classify_accept_error(ERROR_OPERATION_ABORTED), AcceptFailure::other);
    EXPECT_EQ(classify_accept_error(ERROR_UNEXP_NET_ERR), AcceptFailure::other);
}

}  // namespace
}  // namespace marrowfen::hub
