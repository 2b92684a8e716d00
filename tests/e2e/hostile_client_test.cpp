// Clients that ask and never read, or connect and say nothing: the service's memory stays bounded
// and every other client is still answered. Where the platform shows no resident memory (Wine),
// or a sanitizer's own memory would blur it, only the answering is checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "service_under_test.hpp"
#include "test_text.hpp"

namespace marrowfen::e2e {
namespace {

constexpr long MEMORY_BOUND_KIB = 64 * 1024;

// A connection to the service that sends its bytes and then reads nothing, with the smallest
// receive buffer the system allows.
class SilentClient {
public:
    explicit SilentClient(const std::string& bytes) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(47890);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     (bytes.empty() ||
                      ::send(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    }
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;
    ~SilentClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // True once the answer's first bytes wait in this client's receive buffer.
    bool answer_arrived() const {
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }

private:
    int fd_;
    bool connected_ = false;
};

bool ping_answers() {
    HttpRequest r;
    r.target = "/ping";
    return http(r).body == "2024125";
}

class HostileClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(service->start(), std::nullopt); }
    void TearDown() override {
        if (service->process_alive()) service->stop();
    }
    void expect_memory_bounded(const char* when) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return;  // a sanitizer's own memory would blur the bound
#endif
        if (auto kib = service->resident_kib()) {
            EXPECT_LE(*kib, MEMORY_BOUND_KIB) << when;
        }
    }
    std::unique_ptr<ServiceUnderTest> service = ServiceUnderTest::from_environment();
};

// A full ring of 64 KiB pieces is 6.5 MB of logs; 200 clients that ask for them and read nothing
// would hold 1.3 GB if each answer were a copy of its own.
TEST_F(HostileClientTest, UnreadLogsAnswersShareOneCopy) {
    HttpRequest start;
    start.method = "POST";
    start.target = "/start";
    start.headers = {"Content-Type: application/json"};
    start.body = "{\"path\":" + json_string(service->test_child()) +
                 ",\"arg\":\"repeat:6700:" + hex(std::string(1000, 'a')) + "\"}";
    ASSERT_EQ(http(start).status, 200);
    HttpRequest logs;
    logs.target = "/logs";
    std::size_t size = 0;
    for (int i = 0; i < 100 && size < 6000000; ++i) {
        size = http(logs).body.size();
        if (size < 6000000) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GE(size, 6000000u);

    std::vector<std::unique_ptr<SilentClient>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<SilentClient>("GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // The service has taken up every request once each client has the start of its answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto all_answering = [&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->answer_arrived(); });
    };
    while (!all_answering() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(all_answering());
    EXPECT_TRUE(ping_answers());
    expect_memory_bounded("with 200 unread logs answers");
}

// Connections that say nothing, or stop in the middle of a head, hold the service's attention for
// no one else. On Linux there are more of them than the service's soft descriptor limit at start
// (1,024, as systemd gives): the service raises it.
TEST_F(HostileClientTest, SilentAndHalfSpokenConnectionsLeaveOthersAnswered) {
    const int count = service->is_windows() ? 500 : 2000;
    rlimit limit{};
    if (!service->is_windows() && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max >= 4096) {
        // The service starts again with systemd's soft limit, and this client takes enough for all.
        const rlimit own = limit;
        limit.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        service->stop();
        ASSERT_EQ(service->start(), std::nullopt);
        limit.rlim_cur = std::max<rlim_t>(own.rlim_cur, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<std::unique_ptr<SilentClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<SilentClient>(i % 2 == 0 ? "" : "GET /ping HTTP/1.1\r\nHo"));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    EXPECT_TRUE(ping_answers());
    expect_memory_bounded("with many silent connections");
}

}  // namespace
}  // namespace marrowfen::e2e
