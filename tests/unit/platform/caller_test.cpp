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

// A connection from this process to itself: the caller is this process.
class LoopbackConnection {
public:
    LoopbackConnection()
        : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)),
          client_(io_),
          served_(io_) {
        client_.connect(acceptor_.local_endpoint());
        acceptor_.accept(served_);
    }
    IpEndpoint service_end() const { return endpoint_of(served_.local_endpoint()); }
    IpEndpoint client_end() const { return endpoint_of(served_.remote_endpoint()); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket client_;
    boost::asio::ip::tcp::socket served_;
};

#if defined(_WIN32)
std::uint32_t own_pid() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }
std::filesystem::path own_program() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(CallerLookup, TheTcpTableHoldsTheClientsRow) {
    const LoopbackConnection connection;
    const std::vector<OwnedConnection> rows = tcp_connections_with_owners();
    const std::optional<std::uint32_t> owner =
        owner_of_peer(rows, connection.service_end(), connection.client_end());
    ASSERT_TRUE(owner.has_value()) << rows.size() << " rows, none with the client's ends";
    // Wine 8 names no owner (0) of a connection whose two ends the asking process holds, though it
    // names the owner of one from another process (the end-to-end suite shows that); Windows
    // names this one.
    EXPECT_EQ(*owner, under_wine() ? 0U : own_pid());
}

TEST(CallerLookup, AProcessIdGivesTheProgramAndTheUser) {
    const Caller caller = describe_process(own_pid());
    EXPECT_EQ(caller.pid, own_pid());
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(caller.program), own_program()))
        << caller.program;
    // DOMAIN\user of this process's token.
    EXPECT_NE(caller.user.find('\\'), std::string::npos) << caller.user;
}

TEST(CallerLookup, AProcessThatIsGoneLeavesOnlyItsId) {
    // Process ids are multiples of 4; this one is far beyond any a test run reaches.
    const Caller caller = describe_process(0x7FFFFFF0U);
    EXPECT_EQ(caller.pid, 0x7FFFFFF0U);
    EXPECT_TRUE(caller.program.empty());
    EXPECT_TRUE(caller.user.empty());
}
#endif

#if !defined(_WIN32)
// On Windows the two tests above make up the whole lookup.
TEST(CallerLookup, FindsThisProcessAtTheOtherEndOfALoopbackConnection) {
    const auto pid = static_cast<std::uint32_t>(getpid());
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    const LoopbackConnection connection;
    const ConnectionCaller lookup(connection.service_end(), connection.client_end());
    const Caller& caller = lookup.caller();
    EXPECT_EQ(caller.uid, static_cast<std::uint32_t>(getuid()));
    EXPECT_FALSE(caller.user.empty());
    EXPECT_EQ(caller.pid, pid);
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(caller.program), program))
        << caller.program;
    EXPECT_EQ(&lookup.caller(), &caller) << "looked up once";
}
#endif

TEST(CallerLookup, AClientThatIsGoneIsUnknown) {
    // Nothing holds a socket with these ends.
    const Caller caller = find_caller(v4(127, 0, 0, 1, 47890), v4(127, 0, 0, 1, 1));
    EXPECT_EQ(caller.pid, std::nullopt);
    EXPECT_TRUE(caller.program.empty());
}

}  // namespace
}  // namespace marrowfen::hub
