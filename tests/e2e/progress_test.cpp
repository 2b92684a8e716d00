// Clients that keep the service busy without ever finishing anything, work queued beyond what the
// budgets hold, and start-ups that could leave the port held by a service that serves no one: the
// service makes progress, holds bounded memory, or ends with its one line.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "probes.hpp"
#include "service_under_test.hpp"
#include "support/h2_wire.hpp"

namespace marrowfen::e2e {
namespace {

namespace h2 = h2_wire;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The receive and send timeouts the service holds, and the bound by which their effect must show.
constexpr auto TIMEOUT = seconds(60);
constexpr auto BOUND = seconds(90);
// The hostile clients' round: each does one more thing this long after the last, well inside the
// timeout, as a client that means to stay would.
constexpr auto ROUND = seconds(40);

std::string unfinished_start(std::uint32_t stream) {
    return h2::frame(
        h2::HEADERS, h2::END_HEADERS, stream,
        h2::encode(h2::request_fields("POST", "/start", {{"content-type", "application/json"}})));
}

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

class ProgressTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (service->process_alive()) service->stop();
    }

    // More connections than the hard limit of 1,024 lets in, each made by `opening`, and every
    // round one more thing of `each_round` from every one still open. New clients must be served
    // once the connections' first deadline has passed, and go on being served.
    void expect_new_clients_served_despite(const std::string& opening, const std::string& each_round) {
        raise_own_descriptor_limit(4096);
        service->limit_next_start("--nofile=1024:1024");
        ASSERT_EQ(service->start(), std::nullopt);
        const auto start = Clock::now();
        std::vector<std::unique_ptr<loopback::Socket>> holders;
        for (int i = 0; i < 1100; ++i) {
            // Past the limit and the listen queue, connects wait for the kernel's retries: each
            // gets a short bound, so that the clients' rounds keep their schedule.
            if (auto held = holder(opening, milliseconds(250))) holders.push_back(std::move(held));
        }
        std::printf("%zu of 1100 connections opened in %.1f s\n", holders.size(), seconds_since(start));
        std::this_thread::sleep_until(start + ROUND);  // the clients' own schedule
        int sent = 0;
        for (auto& held : holders) sent += held->send(each_round, Clock::now() + milliseconds(100)) ? 1 : 0;
        std::printf("%d of them sent their next round at %.1f s\n", sent, seconds_since(start));

        const auto answered = ping_answered_within(BOUND);
        ASSERT_TRUE(answered.has_value()) << "no new client served within " << BOUND.count() << " s";
        const double first = seconds_since(start);
        const int later = pings_answered(20);
        std::printf("a new client served %.1f s after the connections opened; then %d of 20 more\n", first,
                    later);
        EXPECT_LT(first, std::chrono::duration<double>(ROUND + BOUND).count());
        EXPECT_GE(later, 18);
        EXPECT_TRUE(service->process_alive());
    }

    std::unique_ptr<ServiceUnderTest> service = ServiceUnderTest::from_environment();
};

// Each connection holds an unfinished start and, just before its deadline, resets it and opens the
// next: no stream reaches its own deadline, but the connection makes no progress, so it goes.
TEST_F(ProgressTest, RollingStreamsLetNewClientsIn) {
    if (service->is_windows()) {
        std::printf("Wine has no per-process descriptor limit to set; the lockout is a Linux matter\n");
        return;
    }
    expect_new_clients_served_despite(h2::opening() + h2::request(1, "GET", "/ping") + unfinished_start(3),
                                      h2::rst_stream(3, h2::CANCEL) + unfinished_start(5));
}

// Each connection shuts its window, sends a whole ping, and opens the window a byte a round: the
// response is not taken whole within the send timeout of being ready, so the connection goes.
TEST_F(ProgressTest, ATrickledWindowLetsNewClientsIn) {
    if (service->is_windows()) {
        std::printf("Wine has no per-process descriptor limit to set; the lockout is a Linux matter\n");
        return;
    }
    expect_new_clients_served_despite(
        h2::opening({{h2::SETTINGS_INITIAL_WINDOW_SIZE, 0}}) + h2::request(1, "GET", "/ping"),
        h2::frame(h2::WINDOW_UPDATE, 0, 1, h2::u32(1)));
}

// node:http2 on `connections` connections, each sending `streams` starts of `program` with a
// 120 KB argument, one body after another without waiting for their responses; it prints how many
// were answered 200, refused, or otherwise.
constexpr const char* QUEUED_STARTS_CLIENT = R"js(
const http2 = require('node:http2');
const [program, connections, streams] = [process.argv[2], +process.argv[3], +process.argv[4]];
const body = JSON.stringify({path: program, arg: 'a'.repeat(120 * 1024)});
const seen = {ok: 0, refused: 0, other: 0};
async function connection() {
  const session = http2.connect('http://127.0.0.1:47890');
  session.on('error', () => {});
  const closed = [];
  for (let i = 0; i < streams && !session.destroyed; i++) {
    const request = session.request({':method': 'POST', ':path': '/start', 'content-type': 'application/json'});
    request.on('error', () => {});
    request.resume();
    closed.push(new Promise((resolve) => {
      request.on('response', (head) => { if (head[':status'] === 200) seen.ok++; else seen.other++; });
      request.on('close', () => { if (request.rstCode === http2.constants.NGHTTP2_REFUSED_STREAM) seen.refused++; resolve(); });
    }));
    await new Promise((resolve) => request.end(body, resolve));
  }
  await Promise.all(closed);
  session.close();
}
Promise.all(Array.from({length: connections}, connection)).then(() => console.log(`ok ${seen.ok} refused ${seen.refused} other ${seen.other}`));
)js";

// 100 connections queue 128 starts each, with a 120 KB argument, faster than starts are done: what
// the queued work holds counts against the budgets, and the streams beyond them wait, so that the
// service's resident memory stays within 64 MB and every start is still done.
TEST_F(ProgressTest, QueuedStartsStayWithinTheMemoryBudget) {
    if (service->is_windows()) {
        std::printf("the memory bound is measured on Linux, where /proc shows the peak\n");
        return;
    }
    const std::string client =
        (std::filesystem::temp_directory_path() / "marrowfen-queued-starts.js").string();
    std::ofstream(client) << QUEUED_STARTS_CLIENT;
    ASSERT_EQ(service->start(), std::nullopt);
    const int pid = service->pid().value_or(0);
    const long before = status_kib(pid, "VmHWM").value_or(0);
    const ProgramRun load = run_command("timeout 300 node " + client + " /bin/true 100 128");
    std::filesystem::remove(client);
    const long peak = status_kib(pid, "VmHWM").value_or(0);
    std::printf("node: %sresident memory: %ld KiB at start, at most %ld KiB under the load\n",
                load.out.c_str(), before, peak);
    ASSERT_NE(load.exit_code, 127) << "node is not installed (Debian package nodejs)";
    EXPECT_EQ(load.out, "ok 12800 refused 0 other 0\n") << load.err;
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 64 * 1024);
    EXPECT_TRUE(ping_answers_within(milliseconds(5000)));
    EXPECT_TRUE(service->process_alive());
}

// 200 HTTP/1 clients each send a start with a body of almost 1 MB at once: the bodies and the work
// they queue count against the same budgets, and clients past them wait, so that resident memory
// stays within 64 MB and every start is still done.
TEST_F(ProgressTest, Http1StartsWithLargeBodiesStayWithinTheMemoryBudget) {
    if (service->is_windows()) {
        std::printf("the memory bound is measured on Linux, where /proc shows the peak\n");
        return;
    }
    raise_own_descriptor_limit(4096);
    ASSERT_EQ(service->start(), std::nullopt);
    const int pid = service->pid().value_or(0);
    const std::string body = "{\"path\":\"/bin/true\",\"arg\":\"" + std::string(1000 * 1000, 'a') + "\"}";
    const std::string request =
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    constexpr int CLIENTS = 200;
    std::vector<std::unique_ptr<loopback::Socket>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<loopback::Socket>());
        ASSERT_TRUE(clients.back()->connect(PORT, Clock::now() + seconds(5))) << i;
    }
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (auto& client : clients) {
        senders.emplace_back([&, socket = client.get()] {
            const auto until = Clock::now() + BOUND;
            std::string got;
            if (!socket->send(request, until)) return;
            while (socket->receive(got, until) == loopback::Read::data) {
            }
            if (got.starts_with("HTTP/1.1 200 ")) ++answered;
        });
    }
    for (auto& sender : senders) sender.join();
    const long peak = status_kib(pid, "VmHWM").value_or(0);
    std::printf("%d of %d starts answered; resident memory at most %ld KiB\n", answered.load(), CLIENTS,
                peak);
    EXPECT_EQ(answered.load(), CLIENTS);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 64 * 1024);
    EXPECT_TRUE(service->process_alive());
}

// A service that cannot start one of its threads, or whose open-file limit leaves no room for a
// handful of clients, ends with its one line and exit code 1 before it reports ready; one whose
// failing thread start comes later, at a launch, serves.
TEST_F(ProgressTest, StartUpFaultsEndWithOneLineOrServe) {
    if (service->is_windows()) {
        std::printf("thread starts are failed through the Linux loader, and Wine has no descriptor limit\n");
        return;
    }
    const char* library = std::getenv("MARROWFEN_FAIL_THREAD_START_LIBRARY");
    ASSERT_NE(library, nullptr);
    // The service thread, the workers beside it, then the control thread.
    const unsigned start_up_threads = usable_processors() + 1;
    struct Fault {
        std::string name;
        std::vector<std::string> environment;
        std::string limits;
        std::string line;  // how the service's one line begins; empty: it serves
    };
    const auto failing = [&](unsigned n) {
        return std::vector<std::string>{std::string("LD_PRELOAD=") + library,
                                        "MARROWFEN_FAIL_THREAD_START=" + std::to_string(n)};
    };
    std::vector<Fault> faults;
    for (unsigned n = 1; n <= start_up_threads; ++n) {
        const std::string line =
            n == 1                 ? "failed to spawn thread: "
            : n < start_up_threads ? "error serving 127.0.0.1:47890: a worker thread cannot be started: "
                                   : "error serving 127.0.0.1:47890: the control thread cannot be started: ";
        faults.push_back(
            {"thread start " + std::to_string(n) + " of " + std::to_string(start_up_threads) + " fails",
             failing(n), "", line});
    }
    faults.push_back({"the thread start after them fails", failing(start_up_threads + 1), "", ""});
    faults.push_back({"an open-file limit of what the idle service holds",
                      {},
                      "--nofile=16:16",
                      "error binding to 127.0.0.1:47890: the open file limit leaves room for 0 connections"});
    for (Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        service->environment_for_next_start(fault.environment);
        if (!fault.limits.empty()) service->limit_next_start(fault.limits);
        const std::optional<std::string> failed = service->start();
        const std::vector<std::string> lines = service_lines(service->standard_error());
        if (fault.line.empty()) {
            EXPECT_EQ(failed, std::nullopt);
            EXPECT_TRUE(ping_answers_within(milliseconds(5000)));
            EXPECT_EQ(lines, std::vector<std::string>{});
            service->stop();
            continue;
        }
        ASSERT_TRUE(failed.has_value()) << "it reported ready";
        EXPECT_NE(failed->find("exited with status 1 before it reported ready"), std::string::npos)
            << *failed;
        ASSERT_EQ(lines.size(), 1u) << service->standard_error();
        EXPECT_TRUE(lines.front().starts_with(fault.line)) << lines.front();
    }
}

// At capacity, with every connection held by an unfinished head, newcomers are not shed by their own
// accept: clients that connect and only then write are each served.
TEST_F(ProgressTest, NewcomersAreServedAtCapacity) {
    if (service->is_windows()) {
        std::printf("Wine has no per-process descriptor limit to set; capacity is a Linux matter\n");
        return;
    }
    // The service keeps 32 descriptors and 6 a worker for itself, and one worker runs per processor.
    constexpr std::size_t CAPACITY = 26;
    const std::size_t limit = 32 + 6 * usable_processors() + CAPACITY;
    service->limit_next_start("--nofile=" + std::to_string(limit) + ":" + std::to_string(limit));
    ASSERT_EQ(service->start(), std::nullopt);
    std::vector<std::unique_ptr<loopback::Socket>> heads;
    for (std::size_t i = 0; i < CAPACITY; ++i) {
        auto held = holder("GET /ping HTTP/1.1\r\nHo", milliseconds(5000));
        ASSERT_NE(held, nullptr) << i;
        heads.push_back(std::move(held));
    }
    std::vector<std::unique_ptr<loopback::Socket>> newcomers(10);
    for (auto& newcomer : newcomers) {
        newcomer = std::make_unique<loopback::Socket>();
        ASSERT_TRUE(newcomer->connect(PORT, Clock::now() + seconds(5)));
    }
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    int served = 0;
    for (auto& newcomer : newcomers) {
        const auto until = Clock::now() + seconds(10);
        std::string got;
        if (!newcomer->send(ping, until)) continue;
        while (newcomer->receive(got, until) == loopback::Read::data) {
        }
        served += got.ends_with("\r\n\r\n" + PING_ANSWER) ? 1 : 0;
    }
    EXPECT_EQ(served, 10);
    // The held heads were not shed either: each is still there to finish.
    std::string got;
    ASSERT_TRUE(heads.front()->send("st: 127.0.0.1\r\nConnection: close\r\n\r\n", Clock::now() + seconds(5)));
    const auto until = Clock::now() + seconds(10);
    while (heads.front()->receive(got, until) == loopback::Read::data) {
    }
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + PING_ANSWER)) << got;
}

// The context switches of all the service's threads so far.
long context_switches(int pid) {
    long total = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

// A connection left idle after its request wakes the service no more often on HTTP/2 than on
// HTTP/1, over a span that takes in every deadline its request started.
TEST_F(ProgressTest, AnIdleHttp2ConnectionWakesTheServiceNoMoreThanAnIdleHttp1One) {
    if (service->is_windows()) {
        std::printf("context switches are counted from Linux's /proc\n");
        return;
    }
    ASSERT_EQ(service->start(), std::nullopt);
    const int pid = service->pid().value_or(0);
    const auto span = TIMEOUT + seconds(5);

    loopback::Socket http1;
    ASSERT_TRUE(http1.connect(PORT, Clock::now() + seconds(5)));
    ASSERT_TRUE(http1.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + seconds(5)));
    std::string got;
    while (!got.ends_with(PING_ANSWER) &&
           http1.receive(got, Clock::now() + seconds(5)) == loopback::Read::data) {
    }
    ASSERT_TRUE(got.ends_with(PING_ANSWER));
    long before = context_switches(pid);
    std::this_thread::sleep_for(span);  // the span measured, not a wait for an event
    const long http1_wakes = context_switches(pid) - before;
    http1.close();

    h2::Connection http2;
    ASSERT_TRUE(http2.connect(PORT, seconds(5)));
    ASSERT_TRUE(http2.send(h2::opening() + h2::request(1, "GET", "/ping")));
    ASSERT_EQ(http2.stream_end(1, Clock::now() + seconds(5)), "answered");
    before = context_switches(pid);
    std::this_thread::sleep_for(span);  // the span measured, not a wait for an event
    const long http2_wakes = context_switches(pid) - before;
    std::printf(
        "context switches in %lld s: %ld with an idle HTTP/1 connection, %ld with an idle HTTP/2 one\n",
        static_cast<long long>(span.count()), http1_wakes, http2_wakes);
    EXPECT_LE(http2_wakes, http1_wakes);
    EXPECT_FALSE(http2.closed_by(Clock::now()));
}

}  // namespace
}  // namespace marrowfen::e2e
