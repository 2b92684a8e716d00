#include "service/hub/http/http2/connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "service/hub/http/blocking_work.hpp"
#include "service/hub/http/date.hpp"
#include "service/hub/http/http2/connection_internal.hpp"
#include "service/hub/http/http2/frame_cutter.hpp"
#include "service/hub/http/http2/request_head.hpp"

namespace marrowfen::hub {

namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Announced in the first SETTINGS frame. No stream limit is announced: nghttp2's own is unlimited.
constexpr std::uint32_t STREAM_WINDOW = 1048576;
constexpr std::int32_t CONNECTION_WINDOW = 1048576;
constexpr std::uint32_t MAX_FRAME_SIZE = 16384;
constexpr std::uint32_t MAX_HEADER_LIST_SIZE = 16777216;

constexpr std::size_t READ_CHUNK = 65536;
// Output nghttp2 may have ready beyond the write under way before reading stops; also the most
// one socket write carries.
constexpr std::size_t QUEUED_OUTPUT_LIMIT = 262144;
// Body bytes kept for routes that have not yet said whether they read them; beyond this reading
// stops until those routes answer.
constexpr std::size_t HELD_BODY_LIMIT = 4 * 1048576;

enum class StreamPhase {
    receiving_head,  // HEADERS (with its CONTINUATIONs) not complete yet
    routing,         // route_head runs; body bytes are kept in case it asks for them
    reading_body,    // the start route wants the whole body
    finishing,       // route_body runs
    answered,        // response submitted; body bytes still arriving are dropped
};

struct Http2Stream {
    Http2RequestHead head;
    StreamPhase phase = StreamPhase::receiving_head;
    bool remote_ended = false;
    bool body_too_large = false;
    std::size_t body_limit = MAX_BODY_LIMIT;  // until the route says how much it reads
    Response too_large;                       // the route's answer to a body over its limit
    std::string body;
    std::string response_body;
    std::size_t response_sent = 0;
};

nghttp2_nv header_field(std::string_view name, std::string_view value) {
    // nghttp2 copies names and values on submit; the casts only satisfy its C signature.
    return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
            const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// One HTTP/2 connection. Everything that touches the nghttp2 session runs on `strand_`; the routes
// run on `workers_` and hand their answers back through the strand. Streams are looked up by id,
// so an answer for a stream that has closed meanwhile finds nothing and is dropped.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(asio::ip::tcp::socket socket, asio::any_io_executor workers, SharedRoutes routes,
                    std::function<void(Http2ReadPause)> on_read_paused)
        : socket_(std::move(socket)),
          strand_(asio::make_strand(socket_.get_executor())),
          workers_(std::move(workers)),
          routes_(std::move(routes)),
          on_read_paused_(std::move(on_read_paused)),
          wake_(strand_),
          read_wake_(strand_) {}

    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    ~Http2Connection() { close_session(); }

    const Strand& strand() const { return strand_; }

    // Runs on the strand until the connection ends.
    asio::awaitable<void> run(std::string received) {
        if (open_session()) {
            input_.resize(std::max(READ_CHUNK, received.size()));
            std::copy(received.begin(), received.end(), reinterpret_cast<char*>(input_.data()));
            input_end_ = received.size();
            using namespace asio::experimental::awaitable_operators;
            co_await (read_loop() && write_loop());
        }
        close_session();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

    bool open_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        // Without an announced stream limit nghttp2 would keep every closed stream for its priority
        // tree, so a long-lived connection would grow with each request it ever carried.
        nghttp2_option* options = nullptr;
        if (nghttp2_option_new(&options) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        nghttp2_option_set_no_closed_streams(options, 1);
        const int created = nghttp2_session_server_new2(&session_, callbacks, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0) {
            session_ = nullptr;
            return false;
        }
        const std::array<nghttp2_settings_entry, 3> settings{{
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW},
            {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME_SIZE},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_SIZE},
        }};
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0 &&
               nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW) == 0;
    }

    void close_session() {
        if (session_ == nullptr) return;
        nghttp2_session_del(session_);
        session_ = nullptr;
        streams_.clear();
        held_body_bytes_ = 0;
    }

    // False when nghttp2 gives up on the connection; a protocol error it answers with GOAWAY is
    // not that, it shows as want_read turning false.
    bool receive(const std::uint8_t* data, std::size_t size) {
        return size == 0 || nghttp2_session_mem_recv(session_, data, size) >= 0;
    }

    bool session_wants_io() const {
        return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
    }

    // Why the next frame must wait, if it must. Every reason ends without more input: route tasks
    // finish on their own, held body bytes go with their route's answer, and a write under way
    // ends when the peer reads.
    std::optional<Http2ReadPause> read_pause() {
        if (outstanding_routes_ >= HTTP2_ROUTE_TASK_CAP) return Http2ReadPause::route_tasks;
        if (held_body_bytes_ >= HELD_BODY_LIMIT) return Http2ReadPause::held_body;
        if (write_in_progress_ && gather_output() && queued_.size() >= QUEUED_OUTPUT_LIMIT)
            return Http2ReadPause::unsent_output;
        return std::nullopt;
    }

    asio::awaitable<void> read_loop() {
        while (!reading_ended_ && !writing_ended_ && !send_failed_ &&
               nghttp2_session_want_read(session_) != 0) {
            if (const auto pause = read_pause()) {
                if (on_read_paused_) on_read_paused_(*pause);
                read_wake_.expires_at(asio::steady_timer::time_point::max());
                co_await read_wake_.async_wait(as_tuple_awaitable);
                continue;
            }
            if (input_at_ == input_end_) {
                const auto [error, size] = co_await socket_.async_read_some(
                    asio::buffer(input_.data(), READ_CHUNK), as_tuple_awaitable);
                if (error) break;
                input_at_ = 0;
                input_end_ = size;
                continue;
            }
            const std::size_t size = frames_.piece(input_.data() + input_at_, input_end_ - input_at_);
            if (!receive(input_.data() + input_at_, size)) break;
            input_at_ += size;
            wake_writer();
        }
        reading_ended_ = true;
        wake_writer();
    }

    asio::awaitable<void> write_loop() {
        while (co_await flush() && !reading_ended_ && session_wants_io()) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(as_tuple_awaitable);
        }
        writing_ended_ = true;
        wake_reader();  // ends a pause
        boost::system::error_code ignored;
        socket_.close(ignored);  // ends a read still waiting
    }

    // Moves what nghttp2 has ready into `queued_`, up to the limit; false once nghttp2 fails.
    bool gather_output() {
        while (!send_failed_ && queued_.size() < QUEUED_OUTPUT_LIMIT) {
            const std::uint8_t* data = nullptr;
            const auto size = nghttp2_session_mem_send(session_, &data);
            if (size < 0) send_failed_ = true;
            if (size <= 0) break;
            queued_.append(as_text(data, static_cast<std::size_t>(size)));
        }
        return !send_failed_;
    }

    // Writes everything nghttp2 has to send, including what is queued while a write is under way.
    asio::awaitable<bool> flush() {
        for (;;) {
            if (!gather_output()) co_return false;
            if (queued_.empty()) co_return true;
            sending_.swap(queued_);
            queued_.clear();
            write_in_progress_ = true;
            const auto [error, written] =
                co_await asio::async_write(socket_, asio::buffer(sending_), as_tuple_awaitable);
            write_in_progress_ = false;
            sending_.clear();
            wake_reader();
            if (error) co_return false;
        }
    }

    void wake_writer() { wake_.cancel(); }
    void wake_reader() { read_wake_.cancel(); }

    Http2Stream* find_stream(std::int32_t stream_id) {
        const auto found = streams_.find(stream_id);
        return found == streams_.end() ? nullptr : &found->second;
    }

    // The head is complete: ask the route table on a worker, whatever the body does meanwhile.
    void start_routing(std::int32_t stream_id, Http2Stream& stream) {
        stream.phase = StreamPhase::routing;
        ++outstanding_routes_;
        asio::post(workers_, [self = shared_from_this(), stream_id, head = stream.head.route_head()] {
            RouteStep step = self->routes_->route_head(head);
            asio::post(self->strand_, [self, stream_id, step = std::move(step)]() mutable {
                self->on_route_step(stream_id, std::move(step));
            });
        });
    }

    void on_route_step(std::int32_t stream_id, RouteStep step) {
        Http2Stream* stream = session_ != nullptr ? find_stream(stream_id) : nullptr;
        if (stream != nullptr) release_held_body(*stream);
        if (auto* work = std::get_if<BlockingWork>(&step)) {
            // Runs also when the stream is gone meanwhile: the request was received whole.
            if (stream != nullptr) stream->phase = StreamPhase::finishing;
            run_blocking(stream_id, std::move(*work));
            return;
        }
        route_task_done();
        if (stream == nullptr) return;
        if (auto* response = std::get_if<Response>(&step)) {
            answer(stream_id, *stream, std::move(*response));
            return;
        }
        auto& wanted = std::get<ReadBody>(step);
        const auto declared = stream->head.declared_length();
        if (stream->body_too_large || stream->body.size() > wanted.limit ||
            (declared && *declared > wanted.limit)) {
            answer(stream_id, *stream, std::move(wanted.too_large));
            return;
        }
        stream->body_limit = wanted.limit;
        stream->too_large = std::move(wanted.too_large);
        stream->phase = StreamPhase::reading_body;
        if (stream->remote_ended) finish_body(stream_id, *stream);
    }

    void finish_body(std::int32_t stream_id, Http2Stream& stream) {
        stream.phase = StreamPhase::finishing;
        ++outstanding_routes_;
        asio::post(workers_, [self = shared_from_this(), stream_id, head = stream.head.route_head(),
                              body = std::move(stream.body)] {
            BodyStep step = self->routes_->route_body(head, body);
            if (auto* work = std::get_if<BlockingWork>(&step)) {
                self->run_blocking(stream_id, std::move(*work));
                return;
            }
            asio::post(self->strand_,
                       [self, stream_id, response = std::move(std::get<Response>(step))]() mutable {
                           self->on_body_response(stream_id, std::move(response));
                       });
        });
    }

    // Work that waits runs on the routes' blocking executor; its answer comes back on the strand.
    void run_blocking(std::int32_t stream_id, BlockingWork work) {
        post_blocking(
            routes_->blocking, std::move(work), [self = shared_from_this(), stream_id](Response response) {
                asio::post(self->strand_, [self, stream_id, response = std::move(response)]() mutable {
                    self->on_body_response(stream_id, std::move(response));
                });
            });
    }

    void on_body_response(std::int32_t stream_id, Response response) {
        route_task_done();
        Http2Stream* stream = session_ != nullptr ? find_stream(stream_id) : nullptr;
        if (stream != nullptr) answer(stream_id, *stream, std::move(response));
    }

    void route_task_done() {
        --outstanding_routes_;
        wake_reader();
    }

    // Body bytes of a stream whose route is still deciding count as held; once it has decided they
    // are dropped or belong to a route waiting for the rest, which must not stop reading.
    void release_held_body(const Http2Stream& stream) {
        if (stream.phase != StreamPhase::routing) return;
        held_body_bytes_ -= stream.body.size();
        wake_reader();
    }

    // Keeps body bytes for a route that may read them, up to the stream's limit.
    void keep_body(Http2Stream& stream, std::string_view chunk) {
        if (stream.body_too_large) return;
        const bool held = stream.phase == StreamPhase::routing;
        if (chunk.size() > stream.body_limit - stream.body.size()) {
            if (held) held_body_bytes_ -= stream.body.size();
            stream.body_too_large = true;
            std::string().swap(stream.body);
            return;
        }
        stream.body.append(chunk);
        if (held) held_body_bytes_ += chunk.size();
    }

    void answer(std::int32_t stream_id, Http2Stream& stream, Response response) {
        stream.phase = StreamPhase::answered;
        std::string().swap(stream.body);
        stream.response_body =
            response.shared_body ? std::string(*response.shared_body) : std::move(response.body);
        const std::string status = std::to_string(response.status);
        const std::string length = std::to_string(stream.response_body.size());
        const std::string date = http_date_now();
        std::array<nghttp2_nv, 4> fields{};
        std::size_t count = 0;
        fields[count++] = header_field(":status", status);
        if (!response.content_type.empty())
            fields[count++] = header_field("content-type", response.content_type);
        fields[count++] = header_field("content-length", length);
        fields[count++] = header_field("date", date);
        nghttp2_data_provider body_source{};
        body_source.read_callback = read_response_body;
        // A response to HEAD carries the length of the body it would have, but not the body.
        const bool send_body = !stream.response_body.empty() && !stream.head.is_head_request();
        // A stream that can no longer take a response is reset or closed by nghttp2 itself.
        nghttp2_submit_response(session_, stream_id, fields.data(), count,
                                send_body ? &body_source : nullptr);
        // The stream may stay open until the peer ends its side; the head is no longer needed.
        stream.head = Http2RequestHead{};
        wake_writer();
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self(user_data).streams_.try_emplace(frame->hd.stream_id);
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user_data) {
        // Trailers are not part of the request head.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        if (Http2Stream* stream = self(user_data).find_stream(frame->hd.stream_id)) {
            stream->head.add_field(as_text(name, name_size), as_text(value, value_size));
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        Http2Connection& connection = self(user_data);
        Http2Stream* stream = connection.find_stream(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && stream->phase == StreamPhase::receiving_head) {
            connection.start_routing(frame->hd.stream_id, *stream);
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            stream->remote_ended = true;
            if (stream->phase == StreamPhase::reading_body)
                connection.finish_body(frame->hd.stream_id, *stream);
        }
        return 0;
    }

    // nghttp2 acknowledges received DATA by itself (WINDOW_UPDATE), kept or dropped alike.
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t size, void* user_data) {
        Http2Connection& connection = self(user_data);
        Http2Stream* stream = connection.find_stream(stream_id);
        if (stream == nullptr) return 0;
        if (stream->phase == StreamPhase::routing || stream->phase == StreamPhase::reading_body) {
            connection.keep_body(*stream, as_text(data, size));
        }
        if (stream->phase == StreamPhase::reading_body && stream->body_too_large) {
            connection.answer(stream_id, *stream, std::move(stream->too_large));
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        Http2Connection& connection = self(user_data);
        if (const Http2Stream* stream = connection.find_stream(stream_id))
            connection.release_held_body(*stream);
        connection.streams_.erase(stream_id);
        return 0;
    }

    static ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                                      std::size_t size, std::uint32_t* flags, nghttp2_data_source*,
                                      void* user_data) {
        Http2Stream* stream = self(user_data).find_stream(stream_id);
        if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view rest = std::string_view(stream->response_body).substr(stream->response_sent);
        const std::size_t count = std::min(size, rest.size());
        rest.copy(reinterpret_cast<char*>(buffer), count);
        stream->response_sent += count;
        if (stream->response_sent == stream->response_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
    }

    asio::ip::tcp::socket socket_;
    Strand strand_;
    asio::any_io_executor workers_;
    const SharedRoutes routes_;
    const std::function<void(Http2ReadPause)> on_read_paused_;
    asio::steady_timer wake_;       // cancelled to wake the writer
    asio::steady_timer read_wake_;  // cancelled to end a read pause
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, Http2Stream> streams_;
    std::vector<std::uint8_t> input_;  // received bytes not yet given to nghttp2: [input_at_, input_end_)
    std::size_t input_at_ = 0;
    std::size_t input_end_ = 0;
    FrameCutter frames_;
    std::size_t outstanding_routes_ = 0;
    std::size_t held_body_bytes_ = 0;
    std::string sending_;  // the write under way
    std::string queued_;   // output taken from nghttp2 for the next write
    bool write_in_progress_ = false;
    bool send_failed_ = false;
    bool reading_ended_ = false;
    bool writing_ended_ = false;
};

}  // namespace

boost::asio::awaitable<void> serve_http2_observed(boost::asio::ip::tcp::socket socket, std::string received,
                                                  boost::asio::any_io_executor workers, SharedRoutes routes,
                                                  std::function<void(Http2ReadPause)> on_read_paused) {
    auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(workers),
                                                        std::move(routes), std::move(on_read_paused));
    co_await asio::co_spawn(connection->strand(), connection->run(std::move(received)), asio::use_awaitable);
}

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         boost::asio::any_io_executor workers, SharedRoutes routes) {
    co_await serve_http2_observed(std::move(socket), std::move(received), std::move(workers),
                                  std::move(routes), {});
}

}  // namespace marrowfen::hub
