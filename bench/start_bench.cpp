// What POST /start costs the client beside the two things it cannot do without: starting a process
// (a bare posix_spawn call of the same /bin/true, from this process) and a round trip to
// the service (GET /ping on the same keep-alive HTTP/1.1 connection). The three take turns, in a
// rotating order, so that all of them see the same machine; the figures are medians.
//
//   start_bench [--samples N] [SERVICE]   starts SERVICE (default: the build's), stops it at the end
//   start_bench [--samples N] --running   measures the service already on 127.0.0.1:47890
//
// A /start also stops the program the previous one launched; /bin/true has ended by then, so that
// part is the reaping of a zombie.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short PORT = 47890;
const std::string SERVICE = SERVICE_PATH;
const std::string MANAGER = MANAGER_PATH;
constexpr std::string_view START_BODY = R"({"path":"/bin/true","arg":""})";
// Content-Length is computed from START_BODY, so the body can change without breaking the framing;
// the present body gives 29. The blank line ends the head, and the body follows in the same
// string, so one send can carry both.
const std::string START_REQUEST =
    "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: " +
    std::to_string(START_BODY.size()) + "\r\n\r\n" + std::string(START_BODY);
const std::string PING_REQUEST = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The service this run started, stopped again however the run ends.
pid_t started_service = -1;

// Sends SIGTERM, polls for up to 10 s, then kills and reaps. With nothing started by this run it
// returns at once, so --running leaves the measured service alone and both fail() and main may
// call it.
void stop_service() {
    if (started_service < 0) return;
    ::kill(started_service, SIGTERM);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs. The pid (now reaped) or -1 (no
    // such child) both end the loop.
    while (::waitpid(started_service, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(started_service, SIGKILL);
            ::waitpid(started_service, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pid has been reaped and may be reused by the system, so it must not be signalled by a
    // later call.
    started_service = -1;
}

// std::exit does not unwind the stack, so the service has to be stopped here by hand or it would
// outlive the bench.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "start_bench: %s\n", what.c_str());
    stop_service();
    std::exit(1);
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Answer {
    int status = 0;
    std::string body;
};

// Searches a lower-cased copy, because field names carry no case. Each pattern starts with CRLF,
// so a name matches only at the start of a line. Without the field the result is nullopt, which
// exchange() takes as an empty body.
std::optional<std::size_t> content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("\r\ntransfer-encoding:") != std::string::npos) fail("a chunked answer: not read here");
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return std::nullopt;
    // 17 is the length of "\r\ncontent-length:", so parsing starts right after the colon; strtoull
    // skips the blanks and stops at the CR or at the end of the string.
    return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

// One keep-alive HTTP/1.1 connection to the service, with Nagle off as any RPC client has it.
class Connection {
public:
    // Empty when nothing listens.
    static std::optional<Connection> open() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail(std::string("no socket: ") + std::strerror(errno));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is an ordinary result, since start_service() polls with this call until
        // the service listens. The descriptor has no owner yet, so it is closed by hand.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return Connection(fd);
    }

    // The source is left with -1, so its destructor closes nothing. open() depends on this: the
    // temporary it returns is moved into the optional and then destroyed.
    Connection(Connection&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection& operator=(Connection&&) = delete;
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Sends one request and reads exactly one answer, so requests on a connection must not
    // overlap. Bytes beyond the answer stay in buffer_ for the next call.
    Answer exchange(const std::string& request) {
        send_all(request);
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) receive();
        // This view points into buffer_, and receive() may move those bytes when it appends. The
        // status and the length are therefore taken before the body is read.
        const std::string_view head(buffer_.data(), head_end);
        Answer answer;
        // "HTTP/1.1 200" is 12 bytes: the version and a space take the first 9, and the status
        // code is the 3 that follow.
        if (head.size() < 12 || head.substr(0, 5) != "HTTP/")
            fail("not an HTTP answer: " + std::string(head));
        answer.status = std::atoi(std::string(head.substr(9, 3)).c_str());
        const std::size_t length = content_length(head).value_or(0);
        const std::size_t body_start = head_end + 4;
        while (buffer_.size() < body_start + length) receive();
        answer.body = buffer_.substr(body_start, length);
        // Drops just this answer, so that the next exchange finds its own status line at the
        // front.
        buffer_.erase(0, body_start + length);
        return answer;
    }

private:
    explicit Connection(int fd) : fd_(fd) {}

    void send_all(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a closed connection into an error return. A SIGPIPE would end the
            // bench before fail() could stop the service. send may also take only part of the
            // data, hence the loop.
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) fail(std::string("send: ") + std::strerror(errno));
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Appends at most one chunk, and nothing when recv is interrupted, so callers loop on their
    // own condition. The 10 s limit holds for each wait, not for a whole answer.
    void receive() {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, 10'000) != 1) fail("no answer within 10 s");
        char chunk[4096];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) return;
        if (got == 0) fail("the service closed the connection");
        if (got < 0) fail(std::string("recv: ") + std::strerror(errno));
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }

    int fd_;
    std::string buffer_;
};

// Takes argv by value because posix_spawn wants writable char pointers into strings that live
// through the call. There is no PATH search, so argv[0] has to be a path. The caller must reap the
// pid.
pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int code = ::posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ);
    // posix_spawn returns the error number itself, so the message uses code and not errno.
    if (code != 0) fail("cannot start " + argv[0] + ": " + std::strerror(code));
    return pid;
}

// Starts the service and waits until it answers. Some builds run only under a service manager; the
// local one stands in for those.
void start_service(const std::string& service) {
    // Without this probe a second service could fail to bind the port while the measurements
    // silently went to the first one.
    if (Connection::open()) fail("something already listens on 127.0.0.1:47890: stop it, or pass --running");
    // Tries the service directly, then under MANAGER. The second attempt is reached only when the
    // first process ended before answering, and each attempt has its own 10 s.
    for (const bool managed : {false, true}) {
        if (managed && ::access(MANAGER.c_str(), X_OK) != 0) break;
        if (managed) std::printf("the service ended at once; starting it under %s\n", MANAGER.c_str());
        started_service = managed ? spawn({MANAGER, service}) : spawn({service});
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (Connection::open()) {
                std::printf("service: %s%s\n", service.c_str(),
                            managed ? " (under the local service manager)" : "");
                return;
            }
            int status = 0;
            if (::waitpid(started_service, &status, WNOHANG) == started_service) {
                // waitpid has just reaped this process, so its pid is forgotten before the next
                // attempt; otherwise fail() would signal a pid that is no longer ours.
                started_service = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (started_service >= 0) fail("the service did not answer within 10 s");
    }
    fail("the service did not start: " + service);
}

// The spawn call alone: the service answers a start once the program is launched, not once it ends.
double bare_spawn() {
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn({"/bin/true"});
    // The clock stops before the wait, so the run time of /bin/true is left out. The wait itself
    // keeps zombies from piling up over the samples.
    const double spent = micros_since(start);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("/bin/true did not end well");
    return spent;
}

double timed_start(Connection& connection) {
    const Clock::time_point start = Clock::now();
    const Answer answer = connection.exchange(START_REQUEST);
    const double micros = micros_since(start);
    // The status alone does not tell success: a 200 with a non-empty body also ends the run. The
    // check comes after the clock has been read.
    if (answer.status != 200 || !answer.body.empty())
        fail("POST /start answered " + std::to_string(answer.status) + " " + answer.body);
    return micros;
}

double timed_ping(Connection& connection) {
    const Clock::time_point start = Clock::now();
    const Answer answer = connection.exchange(PING_REQUEST);
    const double micros = micros_since(start);
    if (answer.status != 200 || answer.body != "2024125")
        fail("GET /ping answered " + std::to_string(answer.status) + " " + answer.body);
    return micros;
}

// Sorts its own copy, so the caller's order is kept. {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. The
// vector must not be empty, or the indexing runs outside it.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double lowest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

}  // namespace

int main(int argc, char** argv) {
    // Lines in order with what the service and the manager write.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int samples = 500;
    bool running = false;
    std::string service = SERVICE;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--samples" && i + 1 < argc) {
            // atoi gives 0 for text that is no number, and max raises it to 1, so median() and
            // lowest() always get at least one value.
            samples = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--running") {
            running = true;
        } else if (!arg.empty() && arg[0] != '-') {
            service = arg;
        } else {
            std::fprintf(stderr, "usage: start_bench [--samples N] [--running | SERVICE]\n");
            return 2;
        }
    }
    if (running) {
        std::printf("service: the one running on 127.0.0.1:47890\n");
    } else {
        start_service(service);
    }
    // This one connection serves the warm-up and every sample, so no measured request pays for a
    // connect.
    std::optional<Connection> connection = Connection::open();
    if (!connection) fail("cannot connect to 127.0.0.1:47890");

    // A first round unmeasured: the service's lazy setup, the page cache, the allocators.
    for (int i = 0; i < 20; ++i) {
        timed_start(*connection);
        bare_spawn();
        timed_ping(*connection);
    }
    std::vector<double> starts;
    std::vector<double> spawns;
    std::vector<double> pings;
    for (int i = 0; i < samples; ++i) {
        for (int turn = 0; turn < 3; ++turn) {
            // Sample 0 runs start, spawn, ping; sample 1 spawn, ping, start; sample 2 ping, start,
            // spawn. Each kind runs once per sample, so all three vectors end with `samples`
            // values.
            switch ((i + turn) % 3) {
                case 0:
                    starts.push_back(timed_start(*connection));
                    break;
                case 1:
                    spawns.push_back(bare_spawn());
                    break;
                default:
                    pings.push_back(timed_ping(*connection));
                    break;
            }
        }
    }
    connection.reset();
    stop_service();

    std::printf("%d samples each, over one keep-alive HTTP/1.1 connection; microseconds\n", samples);
    std::printf("%-34s %10s %10s\n", "", "median", "lowest");
    std::printf("%-34s %10.1f %10.1f\n", "POST /start of /bin/true", median(starts), lowest(starts));
    std::printf("%-34s %10.1f %10.1f\n", "posix_spawn of /bin/true", median(spawns), lowest(spawns));
    std::printf("%-34s %10.1f %10.1f\n", "GET /ping", median(pings), lowest(pings));
    // With medians of 100 us for the spawn and 50 us for the ping, the floor is 150 and the goal
    // 225; a start of 210 gives 1.40 and is met. A missed goal is only printed, and the exit
    // status stays 0.
    const double floor = median(spawns) + median(pings);
    const double ratio = median(starts) / floor;
    std::printf("goal: start <= 1.5 x (spawn + ping) = %.1f us; start is %.2f x (spawn + ping): %s\n",
                1.5 * floor, ratio, ratio <= 1.5 ? "met" : "NOT met");
    return 0;
}
