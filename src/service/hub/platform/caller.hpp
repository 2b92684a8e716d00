#pragma once

// Who is at the other end of a loopback connection: the process that holds the peer's socket.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowfen::hub {

// One end of a TCP connection: an IPv4 or IPv6 address (network order) and a port.
struct IpEndpoint {
    bool v6 = false;
    std::array<unsigned char, 16> address{};  // the first 4 bytes for IPv4
    std::uint16_t port = 0;

    friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

// What could be found of the caller; every part may be missing (the client gone, access denied).
struct Caller {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> uid;  // POSIX only
    std::string user;                  // POSIX: the uid's name; Windows: DOMAIN\user; empty if unknown
    std::string program;               // the full path of the caller's executable; empty if unknown
};

// Looks the caller up from the two ends of the service's socket: `local` is the service's end,
// `peer` the client's. Blocks for as long as the system takes (a scan of the processes on POSIX).
Caller find_caller(const IpEndpoint& local, const IpEndpoint& peer);

// The caller of one connection, looked up once, at the first request that asks, and then kept.
class ConnectionCaller {
public:
    ConnectionCaller(IpEndpoint local, IpEndpoint peer) : local_(local), peer_(peer) {}

    const Caller& caller() const {
        std::call_once(found_, [this] { caller_ = find_caller(local_, peer_); });
        return caller_;
    }

private:
    IpEndpoint local_;
    IpEndpoint peer_;
    mutable std::once_flag found_;
    mutable Caller caller_;
};

// The lookup's pure pieces, shared by the platform files and tested on their own.

// A row of the system's table of TCP connections with the process that owns it (Windows).
struct OwnedConnection {
    IpEndpoint local;
    IpEndpoint remote;
    std::uint32_t pid = 0;
};

// The owner of the peer's socket: the row whose local end is the service's peer and whose remote
// end is the service's own end.
std::optional<std::uint32_t> owner_of_peer(const std::vector<OwnedConnection>& rows, const IpEndpoint& local,
                                           const IpEndpoint& peer);

// An IPv4 row's address and port as the Windows TCP table holds them: the address in network order
// in a 32-bit field read in memory order, the port in network order in the low 16 bits.
IpEndpoint endpoint_from_table(std::uint32_t address, std::uint32_t port);

#if defined(_WIN32)
// The Win32 lookup's two steps: the system's IPv4 connections with their owners' process ids (0
// where the system names no owner), and what a process id tells of the program and its user.
std::vector<OwnedConnection> tcp_connections_with_owners();
Caller describe_process(std::uint32_t pid);
#endif

// The inode of a descriptor link as /proc shows it ("socket:[12345]"); nothing for other links.
std::optional<std::uint64_t> socket_inode_of_link(std::string_view link);

}  // namespace marrowfen::hub
