#include "service/hub/platform/caller.hpp"

#include <charconv>
#include <cstring>

namespace marrowfen::hub {

std::optional<std::uint32_t> owner_of_peer(const std::vector<OwnedConnection>& rows, const IpEndpoint& local,
                                           const IpEndpoint& peer) {
    for (const OwnedConnection& row : rows) {
        if (row.local == peer && row.remote == local) return row.pid;
    }
    return std::nullopt;
}

IpEndpoint endpoint_from_table(std::uint32_t address, std::uint32_t port) {
    IpEndpoint endpoint;
    std::memcpy(endpoint.address.data(), &address, 4);
    unsigned char port_bytes[4];
    std::memcpy(port_bytes, &port, 4);
    endpoint.port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
    return endpoint;
}

std::optional<std::uint64_t> socket_inode_of_link(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
    const std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t inode = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return inode;
}

}  // namespace marrowfen::hub
