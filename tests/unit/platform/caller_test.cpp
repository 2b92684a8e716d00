// Finding the process at the other end of a loopback connection, and the pure pieces the platform
// lookups are built of. The live case runs on Linux and, for the Win32 lookup, under Wine.
#include "service/hub/platform/caller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace marrowfen::hub {
namespace {

IpEndpoint v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d, std::uint16_t port) {
    IpEndpoint endpoint;
    endpoint.address[0] = a;
    endpoint.address[1] = b;
    endpoint.address[2] = c;
    endpoint.address[3] = d;
    endpoint.port = port;
    return endpoint;
}

IpEndpoint endpoint_of(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    return v4(bytes[0], bytes[1], bytes[2], bytes[3], endpoint.port());
}

TEST(CallerPieces, ReadsTheInodeOfASocketLink) {
    struct Case {
        std::string_view link;
        std::optional<std::uint64_t> inode;
    };
    const std::vector<Case> cases = {
        {"socket:[12345]", 12345},       {"socket:[0]", 0},
        {"socket:[]", std::nullopt},     {"socket:[12a]", std::nullopt},
        {"pipe:[12345]", std::nullopt},  {"/dev/null", std::nullopt},
        {"socket:[12345", std::nullopt}, {"socket:[99999999999999999999]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(socket_inode_of_link(c.link), c.inode) << c.link;
}

TEST(CallerPieces, ReadsAnEndpointAsTheWindowsTableHoldsIt) {
    // 127.0.0.1:47890 in memory order: the address bytes as they are, the port's two bytes in
    // network order first.
    const unsigned char address_bytes[4] = {127, 0, 0, 1};
    const unsigned char port_bytes[4] = {0xBB, 0x12, 0, 0};
    std::uint32_t address = 0;
    std::uint32_t port = 0;
    std::memcpy(&address, address_bytes, 4);
    std::memcpy(&port, port_bytes, 4);
    EXPECT_EQ(endpoint_from_table(address, port), v4(127, 0, 0, 1, 47890));
}

TEST(CallerPieces, TheOwnerIsTheRowOfThePeersEnd) {
    const IpEndpoint service = v4(127, 0, 0, 1, 47890);
    const IpEndpoint client = v4(127, 0, 0, 1, 51000);
    const std::vector<OwnedConnection> rows = {
        {.local = v4(127, 0, 0, 1, 51001), .remote = service, .pid = 10},  // another client
        {.local = service, .remote = client, .pid = 20},                   // the service's own end
        {.local = client, .remote = v4(127, 0, 0, 1, 47891), .pid = 30},   // same port, elsewhere
        {.local = client, .remote = service, .pid = 40},                   // the caller
    };
    EXPECT_EQ(owner_of_peer(rows, service, client), 40U);
    EXPECT_EQ(owner_of_peer(rows, service, v4(127, 0, 0, 1, 52000)), std::nullopt);
    EXPECT_EQ(owner_of_peer({}, service, client), std::nullopt);
}

TEST(CallerLookup, FindsThisProcessAtTheOtherEndOfALoopbackConnection) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket served = acceptor.accept();
    const ConnectionCaller connection(endpoint_of(served.local_endpoint()),
                                      endpoint_of(served.remote_endpoint()));
    const Caller& caller = connection.caller();
#if defined(_WIN32)
    const auto own_pid = static_cast<std::uint32_t>(GetCurrentProcessId());
    wchar_t own_path[MAX_PATH];
    GetModuleFileNameW(nullptr, own_path, MAX_PATH);
    const std::filesystem::path own_program(own_path);
    EXPECT_FALSE(caller.user.empty());
#else
    const auto own_pid = static_cast<std::uint32_t>(getpid());
    const std::filesystem::path own_program = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(caller.uid, static_cast<std::uint32_t>(getuid()));
    EXPECT_FALSE(caller.user.empty());
#endif
    EXPECT_EQ(caller.pid, own_pid);
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(caller.program), own_program))
        << caller.program;
    EXPECT_EQ(&connection.caller(), &caller) << "looked up once";
}

TEST(CallerLookup, AClientThatIsGoneIsUnknown) {
    // Nothing holds a socket with these ends.
    const Caller caller = find_caller(v4(127, 0, 0, 1, 47890), v4(127, 0, 0, 1, 1));
    EXPECT_EQ(caller.pid, std::nullopt);
    EXPECT_TRUE(caller.program.empty());
}

}  // namespace
}  // namespace marrowfen::hub
