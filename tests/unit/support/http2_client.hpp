/*
 * Lets a test act as an HTTP/2 client that decides when body bytes and flow-control credit go out.
 * Requests, resets and window changes are only queued in the nghttp2 session; a pump writes them
 * to the socket and feeds what it reads back into the session, whose callbacks record the results
 * by stream id. A test therefore submits, pumps until a condition holds, and then looks at the
 * recorded stream. All of this runs on the calling thread, so nothing moves between pumps.
 */
#pragma once

// The client side of the HTTP/2 tests: nghttp2's own client session over a real TCP socket, every
// wait bounded by the hang guard.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/hang_guard.hpp"

namespace marrowfen::hub::test_client {

using test_support::HANG_GUARD;

using Fields = std::vector<std::pair<std::string, std::string>>;

// One stream as the client sees it, filled in by the callbacks during a pump. A reset can set
// closed without answered, and close_code means something only once closed is set, because its
// initial 0 is also the code for no error.
struct ClientStream {
    std::string status;
    std::multimap<std::string, std::string> fields;
    std::string body;
    bool answered = false;  // the response's END_STREAM arrived
    bool closed = false;
    std::uint32_t close_code = 0;
    // Request body: `allowed` of `upload` may be sent now; END_STREAM once all is sent and `finish` is set.
    std::string upload;
    // Counted from the start of upload, not from sent. It must not fall below sent, since
    // read_upload subtracts the two as unsigned numbers, nor go beyond the size of upload.
    std::size_t allowed = 0;
    std::size_t sent = 0;
    bool finish = false;
    bool upload_done = false;
};

// How much the client lets the server send before it reads: the defaults; as much as the server
// likes; or nothing of any response body until open_windows.
enum class Windows { usual, wide, closed };

// A blocking HTTP/2 client on nghttp2's client session; each pump reads the socket only when it
// has nothing more to send.
class Http2Client {
public:
    // Connects at once but only queues the first SETTINGS frame; that frame and the connection
    // preface leave with the first pump.
    explicit Http2Client(std::uint16_t port, Windows windows = Windows::usual) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
        authority_ = "127.0.0.1:" + std::to_string(port);
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        nghttp2_session_client_new(&session_, callbacks, this);
        // The session has taken its own copy of the callbacks, so this object can go.
        nghttp2_session_callbacks_del(callbacks);
        if (windows == Windows::wide) {
            open_windows();
        } else {
            const nghttp2_settings_entry closed{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
            // With a count of 0 the entry is ignored and an empty SETTINGS frame goes out, which
            // leaves the protocol's default windows. With 1, every stream starts with no credit,
            // and as the frame precedes any request, the server knows this before it can answer.
            nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &closed, windows == Windows::closed ? 1 : 0);
        }
    }
    // The session holds this object's address as its user data and is deleted by the destructor,
    // so a copy would share the session and delete it twice.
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
        // The entries point into `fields`. Without the no-copy flags nghttp2 copies names and
        // values during the submit, so they need to live only until it returns.
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields) {
            nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                           const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // Without a provider the HEADERS frame itself carries END_STREAM; with one the stream
        // stays open for the body.
        nghttp2_data_provider provider{};
        provider.read_callback = read_upload;
        const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                       upload ? &provider : nullptr, nullptr);
        EXPECT_GT(id, 0);
        // Filling in the body after the submit is in time, because read_upload runs only while a
        // pump sends. With `allowed` still 0, its first call defers.
        streams_[id].upload = upload.value_or("");
        return id;
    }

    // Lets the first `count` bytes of the stream's body go out, and END_STREAM after them if `finish`.
    void allow_body(std::int32_t id, std::size_t count, bool finish) {
        // The count is a total, not an addition: for a body of 5 bytes, allowing 3 without finish
        // and then 5 with it sends 3 bytes, then 2 more with END_STREAM.
        streams_[id].allowed = count;
        streams_[id].finish = finish;
        // A deferred body is not read again until it is resumed. If no read has deferred yet,
        // there is nothing to resume and the first read sees the new values.
        nghttp2_session_resume_data(session_, id);
    }

    // From now on the server may send as much as it likes.
    void open_windows() {
        // The greatest window HTTP/2 allows, 2^31 - 1.
        constexpr std::int32_t WIDEST = 2147483647;
        const nghttp2_settings_entry wide{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, WIDEST};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &wide, 1);
        // SETTINGS changes the windows of streams, open ones included, but not that of the
        // connection, which is stream 0 here and needs its own update.
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, WIDEST);
    }

    // Everything the server sent before it read this client's last frames has arrived.
    bool round_trip() {
        // Taken before the ping is queued, so that the ACK of an earlier round trip cannot satisfy
        // this wait.
        const std::uint64_t before = ping_acks_;
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        return pump_until([&] { return ping_acks_ > before; });
    }

    void reset(std::int32_t id) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }

    // Sends and receives until `done` holds; false if the connection ended first.
    bool pump_until(const std::function<bool()>& done) {
        for (;;) {
            // Sending comes first, so queued frames go out even if `done` already holds, and the
            // client never waits for an answer to a request it still keeps back. If sending fails,
            // what was received before may still satisfy `done`.
            if (!send_all()) return done();
            if (done()) return true;
            if (ended_) return false;
            receive();
        }
    }
    bool pump_until_answered(std::int32_t id) {
        // A stream reset before its END_STREAM does not become answered, so a test that expects a
        // reset should pump until `closed` instead.
        return pump_until([&] { return streams_[id].answered; });
    }

    // An unknown id gets an empty record. The reference stays valid while other streams come and
    // go, until forget is called for this id.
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
            // Zero means nothing is left to send, a negative size that the session failed. The
            // bytes belong to nghttp2 and last only until the next call, so each block is written
            // in full before the loop goes on.
            if (size <= 0) return size == 0;
            boost::system::error_code error;
            boost::asio::write(socket_, boost::asio::buffer(data, static_cast<std::size_t>(size)), error);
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
        // An asynchronous read, because a blocking one could not be bounded by the hang guard.
        socket_.async_read_some(boost::asio::buffer(buffer), [&](boost::system::error_code e, std::size_t n) {
            error = e;
            size = n;
            completed = true;
        });
        // The context counts as stopped once it has run out of work, and without a restart the
        // next run would return at once.
        io_.restart();
        io_.run_for(HANG_GUARD);
        if (!completed) {
            ADD_FAILURE() << "the server sent nothing more";
            // The pending handler refers to locals of this function. Closing the socket cancels
            // the read, and the second run lets the handler finish before those locals are gone.
            socket_.close();
            io_.restart();
            io_.run();
            ended_ = true;
            return;
        }
        // A plain end of the connection also arrives as an error. Otherwise the receiving call
        // runs the callbacks below for the bytes just read.
        if (error || nghttp2_session_mem_recv(session_, buffer.data(), size) < 0) ended_ = true;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user_data) {
        ClientStream& stream = self(user_data).streams_[frame->hd.stream_id];
        const std::string field_name(reinterpret_cast<const char*>(name), name_size);
        const std::string field_value(reinterpret_cast<const char*>(value), value_size);
        // A later :status replaces an earlier one, so a final response overrides an interim one.
        if (field_name == ":status") {
            stream.status = field_value;
        } else {
            stream.fields.emplace(field_name, field_value);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t size, void* user_data) {
        // One DATA frame may arrive in several chunks, hence the append.
        self(user_data).streams_[id].body.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Http2Client& client = self(user_data);
        // The ACK of the client's own settings is a SETTINGS frame too and must not be taken for
        // the server's. Only the first real one is kept.
        if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
            !client.settings_seen_) {
            client.settings_seen_ = true;
            client.server_settings_.assign(frame->settings.iv, frame->settings.iv + frame->settings.niv);
        }
        if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->hd.stream_id == 0 &&
            !client.connection_window_increment_) {
            client.connection_window_increment_ = frame->window_update.window_size_increment;
        }
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) ++client.ping_acks_;
        // END_STREAM sits on the HEADERS frame when a response has no body, otherwise on the last
        // DATA frame or on trailers.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            client.streams_[frame->hd.stream_id].answered = true;
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        // A request submitted without a body ends on its HEADERS frame, so its upload_done stays
        // false.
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
        // With 4 of 10 bytes allowed, the first call copies 4 if the buffer has room, and the next
        // finds 0 and defers.
        const std::size_t count = std::min(length, stream.allowed - stream.sent);
        stream.upload.copy(reinterpret_cast<char*>(buffer), count, stream.sent);
        stream.sent += count;
        // Tested before the zero count, so a body already sent in full can still be finished
        // later, by an empty DATA frame.
        if (stream.sent == stream.upload.size() && stream.finish) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else if (count == 0) {
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(count);
    }

    // Declared before the socket, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string authority_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, ClientStream> streams_;
    bool ended_ = false;
    // Needed beside the list, because a server's first SETTINGS frame may be empty.
    bool settings_seen_ = false;
    std::uint64_t ping_acks_ = 0;
    std::vector<nghttp2_settings_entry> server_settings_;
    std::optional<std::int32_t> connection_window_increment_;
};

// The one value of a response field, "<none>" without one.
inline std::string field(const ClientStream& stream, const std::string& name) {
    // The lookup is exact and HTTP/2 field names are lower case, so `name` must be too. Several
    // values fail the test, but the first is still returned.
    const auto [first, last] = stream.fields.equal_range(name);
    if (first == last) return "<none>";
    EXPECT_EQ(std::next(first), last) << "more than one " << name;
    return first->second;
}

}  // namespace marrowfen::hub::test_client
