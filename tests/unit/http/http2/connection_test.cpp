// HTTP/2 by prior knowledge: a loopback acceptor serves each connection with the session under test,
// and nghttp2's own client library talks to it over a real TCP socket.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/hub/api/router.hpp"
#include "service/hub/http/http2/connection.hpp"
#include "service/hub/http/http2/connection_internal.hpp"
#include "service/hub/start_body/start_body.hpp"
#include "support/hang_guard.hpp"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
#include <malloc.h>
#define MARROWFEN_HAVE_MALLINFO2 1
#endif

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::HANG_GUARD;

// Routes of a test's own, and what it watches of the connection's read pauses.
struct TestRoutes {
    std::function<RouteStep(const RequestHead&)> route_head;
    std::function<Response(const RequestHead&, std::string_view)> route_body;
    std::function<void(Http2ReadPause)> on_read_paused = {};
};

asio::awaitable<void> serve_test_routes(tcp::socket socket, std::string received,
                                        asio::any_io_executor workers, const TestRoutes& routes) {
    auto shared = std::make_shared<const Routes>(Routes{routes.route_head, routes.route_body});
    co_await serve_http2_observed(std::move(socket), std::move(received), std::move(workers),
                                  std::move(shared), routes.on_read_paused);
}

// What the start route answers with, for routes that want a body as it does.
ReadBody read_start_body() {
    return ReadBody{.limit = START_BODY_LIMIT,
                    .too_large = start_body_too_large(),
                    .read_failed = start_body_read_failed};
}

// A door that route calls wait at until the test opens it.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool wait_entered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, HANG_GUARD, [&] { return entered_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Accepts on an ephemeral loopback port and serves every connection as the listener does: the
// socket on a strand of the workers, the first bytes read already handed over.
class Http2Server {
public:
    explicit Http2Server(std::optional<TestRoutes> routes = std::nullopt, std::size_t threads = 4)
        : routes_(std::move(routes)), workers_(threads), acceptor_(asio::make_strand(workers_)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
    }
    Http2Server(const Http2Server&) = delete;
    Http2Server& operator=(const Http2Server&) = delete;
    ~Http2Server() {
        workers_.stop();
        workers_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // True once `count` connections have been served to their end.
    bool wait_ended(int count) {
        std::unique_lock lock(mutex_);
        return ended_changed_.wait_for(lock, HANG_GUARD, [&] { return ended_ >= count; });
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket =
                co_await acceptor_.async_accept(asio::make_strand(workers_), asio::use_awaitable);
            socket.set_option(tcp::no_delay(true));
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        std::string received(4096, '\0');
        received.resize(co_await socket.async_read_some(asio::buffer(received), asio::use_awaitable));
        if (routes_) {
            co_await serve_test_routes(std::move(socket), std::move(received), workers_.get_executor(),
                                       *routes_);
        } else {
            co_await serve_http2(std::move(socket), std::move(received), workers_.get_executor(),
                                 std::make_shared<const Routes>(route_table()));
        }
        std::lock_guard lock(mutex_);
        ++ended_;
        ended_changed_.notify_all();
    }

    std::optional<TestRoutes> routes_;
    asio::thread_pool workers_;
    tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    int ended_ = 0;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ClientStream {
    std::string status;
    std::multimap<std::string, std::string> fields;
    std::string body;
    bool answered = false;  // the response's END_STREAM arrived
    bool closed = false;
    std::uint32_t close_code = 0;
    // Request body: `allowed` of `upload` may be sent now; END_STREAM once all is sent and `finish` is set.
    std::string upload;
    std::size_t allowed = 0;
    std::size_t sent = 0;
    bool finish = false;
    bool upload_done = false;
};

// A blocking HTTP/2 client on nghttp2's client session; each pump reads the socket only when it
// has nothing more to send.
class Http2Client {
public:
    // With `wide_windows` the client lets the server send as much as it likes without waiting for it.
    explicit Http2Client(std::uint16_t port, bool wide_windows = false) : socket_(io_) {
        socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        authority_ = "127.0.0.1:" + std::to_string(port);
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        constexpr std::int32_t WIDEST = 2147483647;
        const nghttp2_settings_entry wide{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, WIDEST};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &wide, wide_windows ? 1 : 0);
        if (wide_windows) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, WIDEST);
    }
    Http2Client(const Http2Client&) = delete;
    Http2Client& operator=(const Http2Client&) = delete;
    ~Http2Client() { nghttp2_session_del(session_); }

    // A request with the usual pseudo-header fields and `extra` after them.
    std::int32_t request(const std::string& method, const std::string& path, const Fields& extra = {}) {
        Fields fields{{":method", method}, {":scheme", "http"}, {":authority", authority_}, {":path", path}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return submit(fields, std::nullopt);
    }

    // Submits `fields` as they are; with `upload`, a body of which nothing is sent until allow_body.
    std::int32_t submit(const Fields& fields, std::optional<std::string> upload) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields) {
            nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                           const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        provider.read_callback = read_upload;
        const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                       upload ? &provider : nullptr, nullptr);
        EXPECT_GT(id, 0);
        streams_[id].upload = upload.value_or("");
        return id;
    }

    // Lets the first `count` bytes of the stream's body go out, and END_STREAM after them if `finish`.
    void allow_body(std::int32_t id, std::size_t count, bool finish) {
        streams_[id].allowed = count;
        streams_[id].finish = finish;
        nghttp2_session_resume_data(session_, id);
    }

    void reset(std::int32_t id) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }

    // Sends and receives until `done` holds; false if the connection ended first.
    bool pump_until(const std::function<bool()>& done) {
        for (;;) {
            if (!send_all()) return done();
            if (done()) return true;
            if (ended_) return false;
            receive();
        }
    }
    bool pump_until_answered(std::int32_t id) {
        return pump_until([&] { return streams_[id].answered; });
    }

    ClientStream& stream(std::int32_t id) { return streams_[id]; }
    void forget(std::int32_t id) { streams_.erase(id); }
    bool connection_ended() const { return ended_; }
    const std::vector<nghttp2_settings_entry>& server_settings() const { return server_settings_; }
    std::optional<std::int32_t> connection_window_increment() const { return connection_window_increment_; }

private:
    static Http2Client& self(void* user_data) { return *static_cast<Http2Client*>(user_data); }

    bool send_all() {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto size = nghttp2_session_mem_send(session_, &data);
            if (size <= 0) return size == 0;
            boost::system::error_code error;
            asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(size)), error);
            if (error) {
                ended_ = true;
                return false;
            }
        }
    }

    void receive() {
        std::array<std::uint8_t, 16384> buffer{};
        boost::system::error_code error;
        std::size_t size = 0;
        bool completed = false;
        socket_.async_read_some(asio::buffer(buffer), [&](boost::system::error_code e, std::size_t n) {
            error = e;
            size = n;
            completed = true;
        });
        io_.restart();
        io_.run_for(HANG_GUARD);
        if (!completed) {
            ADD_FAILURE() << "the server sent nothing more";
            socket_.close();
            io_.restart();
            io_.run();
            ended_ = true;
            return;
        }
        if (error || nghttp2_session_mem_recv(session_, buffer.data(), size) < 0) ended_ = true;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user_data) {
        ClientStream& stream = self(user_data).streams_[frame->hd.stream_id];
        const std::string field_name(reinterpret_cast<const char*>(name), name_size);
        const std::string field_value(reinterpret_cast<const char*>(value), value_size);
        if (field_name == ":status") {
            stream.status = field_value;
        } else {
            stream.fields.emplace(field_name, field_value);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t size, void* user_data) {
        self(user_data).streams_[id].body.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Http2Client& client = self(user_data);
        if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
            !client.settings_seen_) {
            client.settings_seen_ = true;
            client.server_settings_.assign(frame->settings.iv, frame->settings.iv + frame->settings.niv);
        }
        if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->hd.stream_id == 0 &&
            !client.connection_window_increment_) {
            client.connection_window_increment_ = frame->window_update.window_size_increment;
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            client.streams_[frame->hd.stream_id].answered = true;
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            self(user_data).streams_[frame->hd.stream_id].upload_done = true;
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user_data) {
        ClientStream& stream = self(user_data).streams_[id];
        stream.closed = true;
        stream.close_code = code;
        return 0;
    }

    static ssize_t read_upload(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
        ClientStream& stream = self(user_data).streams_[id];
        const std::size_t count = std::min(length, stream.allowed - stream.sent);
        stream.upload.copy(reinterpret_cast<char*>(buffer), count, stream.sent);
        stream.sent += count;
        if (stream.sent == stream.upload.size() && stream.finish) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else if (count == 0) {
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(count);
    }

    asio::io_context io_;
    tcp::socket socket_;
    std::string authority_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, ClientStream> streams_;
    bool ended_ = false;
    bool settings_seen_ = false;
    std::vector<nghttp2_settings_entry> server_settings_;
    std::optional<std::int32_t> connection_window_increment_;
};

std::string field(const ClientStream& stream, const std::string& name) {
    const auto [first, last] = stream.fields.equal_range(name);
    if (first == last) return "<none>";
    EXPECT_EQ(std::next(first), last) << "more than one " << name;
    return first->second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT": letters where the shape has A, digits where it has 0.
bool is_imf_fixdate(std::string_view text) {
    constexpr std::string_view shape = "AAA, 00 AAA 0000 00:00:00 GMT";
    constexpr std::string_view days = "Mon Tue Wed Thu Fri Sat Sun";
    constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool fits = shape[i] == '0'   ? (text[i] >= '0' && text[i] <= '9')
                          : shape[i] == 'A' ? std::isalpha(static_cast<unsigned char>(text[i])) != 0
                                            : text[i] == shape[i];
        if (!fits) return false;
    }
    return days.find(text.substr(0, 3)) % 4 == 0 && months.find(text.substr(8, 3)) % 4 == 0;
}

// ---- Against the control API's own routes ----

class Http2ControlApiTest : public ::testing::Test {
protected:
    Http2Server server;
    Http2Client client{server.port()};
};

TEST_F(Http2ControlApiTest, AnnouncesItsFixedSettingsAndConnectionWindow) {
    ASSERT_TRUE(client.pump_until(
        [&] { return !client.server_settings().empty() && client.connection_window_increment(); }));
    std::map<std::int32_t, std::uint32_t> announced;
    for (const auto& entry : client.server_settings()) announced[entry.settings_id] = entry.value;
    const std::map<std::int32_t, std::uint32_t> expected{
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16777216},
    };
    EXPECT_EQ(announced, expected);  // in particular no MAX_CONCURRENT_STREAMS and no extended CONNECT
    EXPECT_EQ(65535 + *client.connection_window_increment(), 1048576);
}

TEST_F(Http2ControlApiTest, PingAnswersTheVersionWithLengthTypeAndDate) {
    const auto id = client.request("GET", "/ping");
    ASSERT_TRUE(client.pump_until_answered(id));
    const ClientStream& ping = client.stream(id);
    EXPECT_EQ(ping.status, "200");
    EXPECT_EQ(ping.body, "2024125");
    EXPECT_EQ(field(ping, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(field(ping, "content-length"), "7");
    EXPECT_TRUE(is_imf_fixdate(field(ping, "date"))) << field(ping, "date");
}

TEST_F(Http2ControlApiTest, ManyStreamsOnOneConnectionAreEachAnswered) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(client.request("GET", "/ping/" + std::to_string(i)));
    ASSERT_TRUE(client.pump_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).answered; });
    }));
    for (const auto id : ids) {
        EXPECT_EQ(client.stream(id).status, "200");
        EXPECT_EQ(client.stream(id).body, "2024125");
    }
}

TEST_F(Http2ControlApiTest, RefusalsCarryTheirStatusAndText) {
    struct Case {
        std::string method;
        std::string path;
        Fields extra;
        std::string status;
        std::string body;
    };
    const std::vector<Case> cases{
        {"PUT", "/ping", {}, "405", "HTTP method not allowed"},
        {"GET", "/", {}, "405", "HTTP method not allowed"},
        {"POST",
         "/start",
         {{"content-type", "text/plain"}},
         "415",
         "The request's content-type is not supported"},
        {"POST",
         "/start",
         {},
         "400",
         "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
    };
    std::vector<std::int32_t> ids;
    for (const auto& c : cases) ids.push_back(client.request(c.method, c.path, c.extra));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].method + " " + cases[i].path);
        ASSERT_TRUE(client.pump_until_answered(ids[i]));
        const ClientStream& answer = client.stream(ids[i]);
        EXPECT_EQ(answer.status, cases[i].status);
        EXPECT_EQ(answer.body, cases[i].body);
        EXPECT_EQ(field(answer, "content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(field(answer, "content-length"), std::to_string(cases[i].body.size()));
        EXPECT_EQ(answer.fields.count("allow"), 0u);
    }
}

TEST_F(Http2ControlApiTest, HeadIsRefusedWithALengthButNoBody) {
    const auto id = client.request("HEAD", "/ping");
    ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }));
    EXPECT_EQ(client.stream(id).status, "405");
    EXPECT_EQ(field(client.stream(id), "content-length"), "23");
    EXPECT_EQ(client.stream(id).body, "");
    EXPECT_EQ(client.stream(id).close_code, NGHTTP2_NO_ERROR);
}

TEST_F(Http2ControlApiTest, MalformedStartBodyIsADecodeRefusal) {
    const auto id = client.submit({{":method", "POST"},
                                   {":scheme", "http"},
                                   {":authority", "localhost"},
                                   {":path", "/start"},
                                   {"content-type", "application/json"}},
                                  std::string("[1, 2]"));
    client.allow_body(id, 6, true);
    ASSERT_TRUE(client.pump_until_answered(id));
    EXPECT_EQ(client.stream(id).status, "400");
    EXPECT_EQ(client.stream(id).body.rfind("Request body deserialize error: ", 0), 0u)
        << client.stream(id).body;
}

TEST_F(Http2ControlApiTest, ResetWhileTheBodyArrivesEndsOnlyThatStream) {
    const auto start = client.submit({{":method", "POST"},
                                      {":scheme", "http"},
                                      {":authority", "127.0.0.1"},
                                      {":path", "/start"},
                                      {"content-type", "application/json"}},
                                     std::string(R"({"path": "never-launched", "arg": ""})"));
    client.allow_body(start, 10, false);
    ASSERT_TRUE(client.pump_until([&] { return client.stream(start).sent == 10; }));
    client.reset(start);
    const auto ping = client.request("GET", "/ping");
    ASSERT_TRUE(client.pump_until_answered(ping));
    EXPECT_EQ(client.stream(ping).body, "2024125");
    EXPECT_TRUE(client.stream(start).closed);
    EXPECT_EQ(client.stream(start).status, "");
    EXPECT_FALSE(client.connection_ended());
}

// The ping route answers at the end of its head: the body is not waited for, and what still
// arrives, more than both flow-control windows, is acknowledged so that the connection goes on.
TEST_F(Http2ControlApiTest, UnreadBodyIsNotWaitedForAndStillAcknowledged) {
    const std::size_t three_windows = 3 * 1048576;
    const auto ping = client.submit(
        {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/ping"}},
        std::string(three_windows, 'x'));
    ASSERT_TRUE(client.pump_until_answered(ping));
    EXPECT_EQ(client.stream(ping).sent, 0u);
    EXPECT_EQ(client.stream(ping).body, "2024125");
    client.allow_body(ping, three_windows, true);
    ASSERT_TRUE(client.pump_until([&] { return client.stream(ping).upload_done; }));
    const auto next = client.request("GET", "/ping");
    ASSERT_TRUE(client.pump_until_answered(next));
    EXPECT_EQ(client.stream(next).body, "2024125");
}

// ---- Against routes of the test's own, to see what the session does around them ----

class Http2HookedTest : public ::testing::Test {
protected:
    ~Http2HookedTest() override { gate.open(); }  // before the server's workers are joined

    TestRoutes routes() {
        return {
            .route_head = [this](const RequestHead& head) -> RouteStep {
                {
                    std::lock_guard lock(mutex);
                    heads[head.target] = head;
                }
                if (head.target == "/slow") gate.pass();
                if (head.target.rfind("/start", 0) == 0) return read_start_body();
                return Response{200, "text/plain", "answer for " + head.target};
            },
            .route_body = [](const RequestHead&, std::string_view body) -> Response {
                return {200, "text/plain", "body of " + std::to_string(body.size())};
            },
        };
    }

    std::optional<RequestHead> head_of(const std::string& target) {
        std::lock_guard lock(mutex);
        const auto found = heads.find(target);
        return found == heads.end() ? std::nullopt : std::optional(found->second);
    }

    Fields start_fields(Fields extra = {}) {
        Fields fields{
            {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/start"}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return fields;
    }

    Gate gate;
    std::mutex mutex;
    std::map<std::string, RequestHead> heads;
    Http2Server server{routes()};
};

TEST_F(Http2HookedTest, SlowStreamDoesNotHoldBackTheOthers) {
    Http2Client client(server.port());
    const auto slow = client.request("GET", "/slow");
    const auto fast = client.request("GET", "/fast");
    ASSERT_TRUE(client.pump_until_answered(fast));
    EXPECT_EQ(client.stream(fast).body, "answer for /fast");
    EXPECT_FALSE(client.stream(slow).answered);
    gate.open();
    ASSERT_TRUE(client.pump_until_answered(slow));
    EXPECT_EQ(client.stream(slow).body, "answer for /slow");
}

TEST_F(Http2HookedTest, AnswerForAStreamResetMeanwhileIsDropped) {
    Http2Client client(server.port());
    const auto slow = client.request("GET", "/slow");
    ASSERT_TRUE(client.pump_until([] { return true; }));
    ASSERT_TRUE(gate.wait_entered(1));
    client.reset(slow);
    ASSERT_TRUE(client.pump_until([&] { return client.stream(slow).closed; }));
    gate.open();
    for (const std::string path : {"/after-1", "/after-2"}) {
        const auto next = client.request("GET", path);
        ASSERT_TRUE(client.pump_until_answered(next));
        EXPECT_EQ(client.stream(next).body, "answer for " + path);
    }
    EXPECT_EQ(client.stream(slow).status, "");
}

TEST_F(Http2HookedTest, ConnectionEndsWithoutWaitingForABlockedRoute) {
    {
        Http2Client client(server.port());
        client.request("GET", "/slow");
        ASSERT_TRUE(client.pump_until([] { return true; }));
        ASSERT_TRUE(gate.wait_entered(1));
    }
    ASSERT_TRUE(server.wait_ended(1));
    gate.open();  // its answer now finds the session gone
    Http2Client next(server.port());
    const auto id = next.request("GET", "/fast");
    ASSERT_TRUE(next.pump_until_answered(id));
    EXPECT_EQ(next.stream(id).body, "answer for /fast");
}

TEST_F(Http2HookedTest, StartBodyUpToTheLimitIsReadWhole) {
    Http2Client client(server.port());
    const auto id = client.submit(start_fields(), std::string(START_BODY_LIMIT, '{'));
    client.allow_body(id, START_BODY_LIMIT, true);
    ASSERT_TRUE(client.pump_until_answered(id));
    EXPECT_EQ(client.stream(id).status, "200");
    EXPECT_EQ(client.stream(id).body, "body of " + std::to_string(START_BODY_LIMIT));
}

TEST_F(Http2HookedTest, StartBodyPastTheLimitIsRefusedBeforeItEnds) {
    const Response too_large = start_body_too_large();
    struct Case {
        const char* name;
        Fields extra;
        std::size_t sent_before_answer;
    };
    const std::vector<Case> cases{
        {"declared by content-length", {{"content-length", std::to_string(START_BODY_LIMIT + 1)}}, 0},
        {"grown past the limit", {}, START_BODY_LIMIT + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http2Client client(server.port());
        const auto id = client.submit(start_fields(c.extra), std::string(START_BODY_LIMIT + 1, '['));
        client.allow_body(id, c.sent_before_answer, false);
        ASSERT_TRUE(client.pump_until_answered(id));
        EXPECT_EQ(client.stream(id).status, std::to_string(too_large.status));
        EXPECT_EQ(client.stream(id).body, too_large.body);
        EXPECT_FALSE(client.stream(id).upload_done);
    }
}

TEST_F(Http2HookedTest, RouteHeadTakesHostAndFirstFieldsFromTheRequest) {
    Http2Client client(server.port());
    const Fields base{{":method", "POST"}, {":scheme", "http"}};
    const auto with = [&](Fields extra) {
        Fields fields = base;
        fields.insert(fields.end(), extra.begin(), extra.end());
        return client.submit(fields, std::nullopt);
    };
    const std::vector<std::int32_t> ids{
        with({{":authority", "localhost:47890"}, {":path", "/authority"}, {"host", "elsewhere"}}),
        with({{":path", "/host"}, {"host", "127.0.0.1"}}),
        with({{":authority", "localhost"},
              {":path", "/fields?x=1"},
              {"content-type", "application/json"},
              {"content-type", "text/plain"},
              {"origin", "http://page.example"},
              {"sec-fetch-site", "cross-site"}}),
    };
    ASSERT_TRUE(client.pump_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).answered; });
    }));

    const auto authority = head_of("/authority");
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->method, "POST");
    EXPECT_EQ(authority->host, "localhost:47890");
    EXPECT_EQ(authority->content_type, std::nullopt);
    EXPECT_EQ(authority->origin, std::nullopt);

    const auto host = head_of("/host");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->host, "127.0.0.1");

    const auto fields = head_of("/fields?x=1");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->content_type, "application/json");
    EXPECT_EQ(fields->origin, "http://page.example");
    EXPECT_EQ(fields->sec_fetch_site, "cross-site");
}

// A connection-level protocol error (DATA on stream 0) is answered with GOAWAY and ends the connection.
TEST_F(Http2HookedTest, ProtocolErrorEndsTheConnectionWithGoaway) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
    std::string bytes(HTTP2_CLIENT_PREFACE);
    bytes += std::string("\0\0\0\x04\0\0\0\0\0", 9);    // empty SETTINGS
    bytes += std::string("\0\0\x01\0\0\0\0\0\0x", 10);  // DATA on stream 0
    asio::write(socket, asio::buffer(bytes));

    std::string answer;
    boost::system::error_code error;
    bool completed = false;
    asio::async_read(socket, asio::dynamic_buffer(answer), [&](boost::system::error_code e, std::size_t) {
        error = e;
        completed = true;
    });
    io.run_for(HANG_GUARD);
    ASSERT_TRUE(completed) << "the connection stayed open";
    EXPECT_EQ(error, asio::error::eof);

    std::optional<std::uint32_t> goaway_code;
    for (std::size_t at = 0; at + 9 <= answer.size();) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(answer[i]));
        };
        const std::uint32_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        if (byte(at + 3) == NGHTTP2_GOAWAY && at + 9 + 8 <= answer.size()) {
            const std::size_t code = at + 9 + 4;
            goaway_code = byte(code) << 24 | byte(code + 1) << 16 | byte(code + 2) << 8 | byte(code + 3);
        }
        at += 9 + length;
    }
    EXPECT_EQ(goaway_code, NGHTTP2_PROTOCOL_ERROR);
    EXPECT_TRUE(server.wait_ended(1));
}

// ---- Backpressure: a connection stops reading instead of piling up work for its peer ----

class Http2BackpressureTest : public ::testing::Test {
protected:
    ~Http2BackpressureTest() override { gate.open(); }  // before the server's workers are joined

    void serve(TestRoutes routes, std::size_t threads = 4) {
        routes.on_read_paused = [this](Http2ReadPause reason) {
            std::lock_guard lock(mutex);
            ++pauses[reason];
            if (reason == open_gate_at) gate.open();
            paused.notify_all();
        };
        server.emplace(std::move(routes), threads);
    }
    bool wait_paused(Http2ReadPause reason) {
        std::unique_lock lock(mutex);
        return paused.wait_for(lock, HANG_GUARD, [&] { return pauses[reason] > 0; });
    }
    static bool all_answered(Http2Client& client, const std::vector<std::int32_t>& ids) {
        return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).answered; });
    }
    static Response answer(std::string body) { return {200, "text/plain", std::move(body)}; }

    Gate gate;
    std::optional<Http2ReadPause> open_gate_at;  // the first pause for this reason opens the gate
    std::mutex mutex;
    std::condition_variable paused;
    std::map<Http2ReadPause, int> pauses;
    std::optional<Http2Server> server;  // last: goes first, while the gate is open
};

// Far more requests than the cap against a route that blocks: the connection takes exactly the cap
// of them and reads no further until they answer; then it serves the rest.
TEST_F(Http2BackpressureTest, ReadingStopsWhileTheRouteTasksReachTheirCap) {
    constexpr int REQUESTS = 1000;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> calls{0};
    serve({.route_head = [&](const RequestHead&) -> RouteStep {
               ++calls;
               const int now = ++inside;
               for (int most = most_inside; most < now && !most_inside.compare_exchange_weak(most, now);) {
               }
               gate.pass();
               --inside;
               return answer("done");
           },
           .route_body = [](const RequestHead&, std::string_view) { return Response{}; }},
          HTTP2_ROUTE_TASK_CAP + 8);  // more threads than the cap: every task taken runs at once
    Http2Client client(server->port());
    ASSERT_TRUE(client.pump_until([&] { return !client.server_settings().empty(); }));
    std::vector<std::int32_t> ids;
    for (int i = 0; i < REQUESTS; ++i) ids.push_back(client.request("GET", "/blocks"));
    ASSERT_TRUE(client.pump_until([] { return true; }));  // all sent, none answered

    ASSERT_TRUE(gate.wait_entered(static_cast<int>(HTTP2_ROUTE_TASK_CAP)));
    ASSERT_TRUE(wait_paused(Http2ReadPause::route_tasks));
    EXPECT_EQ(gate.entered(), static_cast<int>(HTTP2_ROUTE_TASK_CAP));
    gate.open();
    ASSERT_TRUE(client.pump_until([&] { return all_answered(client, ids); }));
    EXPECT_EQ(calls, REQUESTS);
    EXPECT_LE(most_inside, static_cast<int>(HTTP2_ROUTE_TASK_CAP));
    for (const auto id : ids) EXPECT_EQ(client.stream(id).body, "done");
}

// A client sends many requests for large answers and reads none: the connection stops reading
// before it has taken them all, instead of queuing every answer; once the client reads, all come.
TEST_F(Http2BackpressureTest, ReadingStopsWhileThePeerDoesNotReadTheAnswers) {
    constexpr int REQUESTS = 2000;
    constexpr std::size_t ANSWER_SIZE = 16384;  // 32 MB in all, far more than the sockets buffer
    std::atomic<int> calls{0};
    serve({.route_head = [&](const RequestHead&) -> RouteStep {
               ++calls;
               return answer(std::string(ANSWER_SIZE, 'a'));
           },
           .route_body = [](const RequestHead&, std::string_view) { return Response{}; }});
    Http2Client client(server->port(), true);
    ASSERT_TRUE(client.pump_until([&] { return !client.server_settings().empty(); }));
    std::vector<std::int32_t> ids;
    for (int i = 0; i < REQUESTS; ++i) ids.push_back(client.request("GET", "/large"));
    ASSERT_TRUE(client.pump_until([] { return true; }));  // all sent, none read

    ASSERT_TRUE(wait_paused(Http2ReadPause::unsent_output));
    EXPECT_LT(calls, REQUESTS);
    ASSERT_TRUE(client.pump_until([&] { return all_answered(client, ids); }));
    EXPECT_EQ(calls, REQUESTS);
    for (const auto id : ids) EXPECT_EQ(client.stream(id).body.size(), ANSWER_SIZE);
}

// Bodies kept for routes that are still deciding stop the reading past a few MiB; as those routes
// answer, the bodies they then wait for are read to the end: concurrent uploads do not deadlock.
TEST_F(Http2BackpressureTest, BodiesHeldForDecidingRoutesStopReadingWithoutDeadlock) {
    constexpr int UPLOADS = 6;  // 6 MiB in all
    open_gate_at = Http2ReadPause::held_body;
    serve({.route_head = [&](const RequestHead&) -> RouteStep {
               gate.pass();
               return read_start_body();
           },
           .route_body =
               [](const RequestHead&, std::string_view body) {
                   return answer("body of " + std::to_string(body.size()));
               }},
          UPLOADS + 4);  // the waiting routes leave threads for the connection
    Http2Client client(server->port());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < UPLOADS; ++i) {
        ids.push_back(client.submit(
            {{":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/start"}},
            std::string(START_BODY_LIMIT, '{')));
        client.allow_body(ids.back(), START_BODY_LIMIT, true);
    }
    ASSERT_TRUE(client.pump_until([&] { return all_answered(client, ids); }));
    EXPECT_TRUE(wait_paused(Http2ReadPause::held_body));
    for (const auto id : ids)
        EXPECT_EQ(client.stream(id).body, "body of " + std::to_string(START_BODY_LIMIT));
}

#ifdef MARROWFEN_HAVE_MALLINFO2
// A connection that stays open serves any number of requests in bounded memory: nghttp2 must not keep
// the streams that have closed. The session and its routes run on this thread's io_context, so what
// they allocate is counted in the main arena that mallinfo2 reports; the client runs on a thread of
// its own.
TEST(Http2LongConnection, DoesNotGrowWithTheStreamsItCarried) {
    constexpr int WARM_UP = 500;
    constexpr int STREAMS = 20000;
    // A kept stream costs nghttp2 over 200 bytes: 4 MB and more for all of them.
    constexpr std::size_t ALLOWED_GROWTH = 1024 * 1024;

    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const TestRoutes routes{
        .route_head = [](const RequestHead&) -> RouteStep {
            return Response{.status = 200, .content_type = {}, .body = "x"};
        },
        .route_body = [](const RequestHead&, std::string_view) { return Response{}; },
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            std::string received(4096, '\0');
            received.resize(co_await socket.async_read_some(asio::buffer(received), asio::use_awaitable));
            co_await serve_test_routes(std::move(socket), std::move(received), io.get_executor(), routes);
        },
        asio::detached);

    auto in_use_on_server = [&] {
        std::promise<std::size_t> measured;
        asio::post(io, [&] { measured.set_value(mallinfo2().uordblks); });
        return measured.get_future().get();
    };
    std::size_t before = 0;
    std::size_t after = 0;
    bool all_answered = true;
    std::thread client_thread([&, port = acceptor.local_endpoint().port()] {
        Http2Client client(port);
        auto requests = [&](int count) {
            for (int i = 0; i < count && all_answered; ++i) {
                const std::int32_t id = client.request("GET", "/ping");
                all_answered = client.pump_until_answered(id);
                client.forget(id);  // the client's own record must not count
            }
        };
        requests(WARM_UP);
        before = in_use_on_server();
        requests(STREAMS);
        after = in_use_on_server();
    });
    io.run();
    client_thread.join();
    ASSERT_TRUE(all_answered);
    EXPECT_LT(after, before + ALLOWED_GROWTH) << "grew by " << after - before << " bytes";
}
#endif

}  // namespace
}  // namespace marrowfen::hub
