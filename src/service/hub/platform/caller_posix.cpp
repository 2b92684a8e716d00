#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "service/hub/platform/caller.hpp"
#include "service/hub/platform/unique_fd.hpp"

namespace marrowfen::hub {

namespace {

struct SocketOwner {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
};

// Asks the kernel's socket diagnostics for the one socket whose source is the peer and whose
// destination is the service's end: the client's socket, with its owner's uid and its inode.
std::optional<SocketOwner> peer_socket(const IpEndpoint& local, const IpEndpoint& peer) {
    const unique_fd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, not a dump
    inet_diag_req_v2& request = message.request;
    request.sdiag_family = peer.v6 ? AF_INET6 : AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    request.id.idiag_sport = htons(peer.port);
    request.id.idiag_dport = htons(local.port);
    const std::size_t address_size = peer.v6 ? 16 : 4;
    std::memcpy(request.id.idiag_src, peer.address.data(), address_size);
    std::memcpy(request.id.idiag_dst, local.address.data(), address_size);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) std::array<char, 8192> answer{};
    ssize_t received = -1;
    do {
        received = recv(diag.get(), answer.data(), answer.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return std::nullopt;
    auto length = static_cast<unsigned int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(answer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        return SocketOwner{.uid = found->idiag_uid, .inode = found->idiag_inode};
    }
    return std::nullopt;
}

std::optional<std::string> read_link(const std::string& path) {
    std::array<char, 4096> target{};
    const ssize_t size = readlink(path.c_str(), target.data(), target.size());
    if (size < 0 || static_cast<std::size_t>(size) == target.size()) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(size));
}

bool holds_socket(const std::string& process_dir, std::uint64_t inode) {
    const std::string fd_dir = process_dir + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) return false;  // gone, or another user's without the right to look
    bool found = false;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const std::optional<std::string> link = read_link(fd_dir + "/" + entry->d_name);
        if (link && socket_inode_of_link(*link) == inode) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

// A process that holds the socket; a client that forked may share it with its children. Each
// process costs a read of all its descriptors, so the likely ones come first: those of the
// socket's owner in this network namespace (a loopback connection never leaves it), newest first,
// since the caller has most likely just started. The others follow: a process that is not
// dumpable (a setuid program, say) shows as root's under /proc.
std::optional<std::uint32_t> process_holding(std::uint64_t inode, std::uint32_t owner) {
    const std::optional<std::string> own_network = read_link("/proc/self/ns/net");
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return std::nullopt;
    std::vector<std::uint32_t> candidates;
    std::vector<std::uint32_t> others;
    while (const dirent* entry = readdir(processes)) {
        std::uint32_t number = 0;
        const char* name = entry->d_name;
        if (*name == '\0') continue;
        bool digits = true;
        for (const char* c = name; *c != '\0'; ++c) {
            if (*c < '0' || *c > '9') {
                digits = false;
                break;
            }
            number = number * 10 + static_cast<std::uint32_t>(*c - '0');
        }
        if (!digits) continue;
        struct stat process {};
        const bool likely = fstatat(dirfd(processes), name, &process, 0) == 0 && process.st_uid == owner &&
                            read_link(std::string("/proc/") + name + "/ns/net") == own_network;
        (likely ? candidates : others).push_back(number);
    }
    closedir(processes);
    std::sort(candidates.begin(), candidates.end(), std::greater<>());
    std::sort(others.begin(), others.end(), std::greater<>());
    candidates.insert(candidates.end(), others.begin(), others.end());
    for (const std::uint32_t pid : candidates) {
        if (holds_socket("/proc/" + std::to_string(pid), inode)) return pid;
    }
    return std::nullopt;
}

std::string user_name(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

}  // namespace

Caller find_caller(const IpEndpoint& local, const IpEndpoint& peer) {
    Caller caller;
    const std::optional<SocketOwner> owner = peer_socket(local, peer);
    if (!owner) return caller;
    caller.uid = owner->uid;
    caller.user = user_name(owner->uid);
    caller.pid = process_holding(owner->inode, owner->uid);
    if (caller.pid) caller.program = read_link("/proc/" + std::to_string(*caller.pid) + "/exe").value_or("");
    return caller;
}

}  // namespace marrowfen::hub
