#include "service/hub/platform/system_log.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "service/hub/platform/unique_fd.hpp"

namespace marrowfen::hub {

// systemd puts a service's standard error into the journal.
void report_to_system_log(std::string_view) {}

namespace {

constexpr const char* JOURNAL_SOCKET = "/run/systemd/journal/socket";

// systemd sets JOURNAL_STREAM to the device and inode of the stream it connects standard error to;
// when they are standard error's, the journal is there.
bool standard_error_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat error_stat {};
    if (fstat(STDERR_FILENO, &error_stat) != 0) return false;
    return error_stat.st_dev == device && error_stat.st_ino == inode;
}

int priority_of(ActKind kind) {
    switch (kind) {
        case ActKind::child_started:
        case ActKind::child_stopped:
            return 6;  // informational
        case ActKind::browser_refused:
        case ActKind::lines_left_out:
            break;
    }
    return 4;  // warning
}

class JournalWriter final : public ActLineWriter {
public:
    explicit JournalWriter(unique_fd socket) : socket_(std::move(socket)) {}

    void write(const ActLine& line) override {
        // The native protocol: one datagram of NAME=value lines. Values hold no line feed: the
        // act log escapes control characters.
        std::string datagram = "MESSAGE=" + line.text +
                               "\nMESSAGE_ID=" + std::string(journal_message_id(line.kind)) +
                               "\nPRIORITY=" + std::to_string(priority_of(line.kind)) +
                               "\nSYSLOG_IDENTIFIER=marrowfen-helper-service\n";
        for (const auto& [name, value] : line.fields) {
            datagram.append(name);
            datagram += '=';
            datagram += value;
            datagram += '\n';
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, JOURNAL_SOCKET, sizeof address.sun_path - 1);
        if (sendto(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
            // The journal may be restarting; the line still goes out, to where systemd reads it too.
            write_standard_error(line.text);
        }
    }

    static void write_standard_error(const std::string& text) {
        const std::string whole = text + "\n";
        ssize_t written = -1;
        do {
            written = ::write(STDERR_FILENO, whole.data(), whole.size());
        } while (written < 0 && errno == EINTR);
    }

private:
    unique_fd socket_;
};

class StandardErrorWriter final : public ActLineWriter {
public:
    void write(const ActLine& line) override {
        // One write per line keeps lines of several threads whole.
        JournalWriter::write_standard_error(line.text);
    }
};

}  // namespace

std::unique_ptr<ActLineWriter> open_system_act_log() {
    if (standard_error_is_journal()) {
        unique_fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (socket.valid()) return std::make_unique<JournalWriter>(std::move(socket));
    }
    return std::make_unique<StandardErrorWriter>();
}

}  // namespace marrowfen::hub
