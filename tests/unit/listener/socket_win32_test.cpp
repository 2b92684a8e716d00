// The listening and accepted sockets must stay out of launched children, share their port with no
// other socket and never block the loop.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;

bool inheritable(NativeSocket socket) {
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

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

    Result<NativeSocket, AcceptFailure> nothing_yet = accept_connection(listener);
    ASSERT_TRUE(nothing_yet.has_error());
    EXPECT_EQ(nothing_yet.error(), AcceptFailure::would_block);

    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address_v4("127.0.0.1"), *local_port(listener)});
    Result<NativeSocket, AcceptFailure> accepted = accept_connection(listener);
    for (int tries = 0; tries < 1000 && accepted.has_error(); ++tries) {
        Sleep(1);  // the handshake may still be under way
        accepted = accept_connection(listener);
    }
    ASSERT_TRUE(accepted.has_value());
    EXPECT_FALSE(inheritable(*accepted));
    close_native_socket(*accepted);
    close_native_socket(listener);
}

TEST(ListenerSocket, ClassesAcceptErrors) {
    EXPECT_EQ(classify_accept_error(WSAEWOULDBLOCK), AcceptFailure::would_block);
    EXPECT_EQ(classify_accept_error(WSAECONNABORTED), AcceptFailure::connection_only);
    EXPECT_EQ(classify_accept_error(WSAECONNRESET), AcceptFailure::connection_only);
    EXPECT_EQ(classify_accept_error(WSAECONNREFUSED), AcceptFailure::connection_only);
    EXPECT_EQ(classify_accept_error(WSAEMFILE), AcceptFailure::other);
    EXPECT_EQ(classify_accept_error(WSAENOBUFS), AcceptFailure::other);
}

}  // namespace
}  // namespace marrowfen::hub
