#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>

#include <vector>

#include "service/hub/platform/caller.hpp"
#include "service/hub/platform/unique_handle.hpp"
#include "service/hub/platform/win32_text.hpp"

namespace marrowfen::hub {

std::vector<OwnedConnection> tcp_connections_with_owners() {
    std::vector<OwnedConnection> rows;
    std::vector<unsigned char> table;
    DWORD size = 0;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the call that sizes it and the call that fills it.
    for (int tries = 0; tries < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        table.resize(size);
        status = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                     TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (status != NO_ERROR) return rows;
    const auto* owned = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < owned->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = owned->table[i];
        rows.push_back(OwnedConnection{.local = endpoint_from_table(row.dwLocalAddr, row.dwLocalPort),
                                       .remote = endpoint_from_table(row.dwRemoteAddr, row.dwRemotePort),
                                       .pid = row.dwOwningPid});
    }
    return rows;
}

namespace {

std::string program_of(HANDLE process) {
    std::vector<wchar_t> path(32768);
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
    return from_wide(std::wstring_view(path.data(), size)).value_or("");
}

// DOMAIN\user of the process's token.
std::string user_of(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return {};
    const unique_handle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> info(size);
    if (!GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return {};
    const std::optional<std::string> user = from_wide(std::wstring_view(name, name_size));
    const std::optional<std::string> where = from_wide(std::wstring_view(domain, domain_size));
    if (!user) return {};
    return where && !where->empty() ? *where + "\\" + *user : *user;
}

}  // namespace

Caller describe_process(std::uint32_t pid) {
    Caller caller;
    caller.pid = pid;
    const unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return caller;  // gone, or access denied: the pid is still known
    caller.program = program_of(process.get());
    caller.user = user_of(process.get());
    return caller;
}

Caller find_caller(const IpEndpoint& local, const IpEndpoint& peer) {
    if (peer.v6) return {};  // the listener is IPv4
    const std::optional<std::uint32_t> owner = owner_of_peer(tcp_connections_with_owners(), local, peer);
    // No process has the id 0; a table that says 0 names no owner.
    if (!owner || *owner == 0) return {};
    return describe_process(*owner);
}

}  // namespace marrowfen::hub
