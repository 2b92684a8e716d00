// The nghttp2 session of one connection: its settings, the callbacks through which it hands over
// what it decoded, and the judging of frames on streams it no longer holds.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "service/hub/http/http2/connection_state.hpp"

namespace marrowfen::hub {

namespace {

// Announced in the first SETTINGS frame. No stream limit is announced: nghttp2's own is unlimited.
constexpr std::uint32_t STREAM_WINDOW = 1048576;
constexpr std::int32_t CONNECTION_WINDOW = 1048576;
constexpr std::uint32_t MAX_FRAME_SIZE = 16384;
constexpr std::uint32_t MAX_HEADER_LIST_SIZE = HTTP2_MAX_HEADER_LIST_SIZE;
// What RFC 9113 adds to each field's name and value when it sizes a header list.
constexpr std::size_t FIELD_OVERHEAD = 32;

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

struct SessionCallbacks {
    static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        Http2Connection& connection = self(user_data);
        const std::int32_t stream_id = frame->hd.stream_id;
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            // Trailers are a field block of their own.
            if (Http2Stream* stream = connection.find_stream(stream_id)) stream->field_block_size = 0;
            return 0;
        }
        if (connection.open_stream(stream_id) == nullptr) {
            // Its fields are decoded, but not handed to us.
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        Http2Connection& connection = self(user_data);
        Http2Stream* stream = connection.find_stream(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        // Repeated references to the dynamic table decode to far more than the block's size: past
        // the announced list size the stream is reset, and nghttp2 decodes the rest of the block
        // without handing it over.
        stream->field_block_size += name_size + value_size + FIELD_OVERHEAD;
        if (stream->field_block_size > HTTP2_MAX_HEADER_LIST_SIZE) {
            connection.reset_stream(*stream, NGHTTP2_ENHANCE_YOUR_CALM);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        // Trailers are not part of the request head.
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            stream->head.add_field(as_text(name, name_size), as_text(value, value_size));
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Http2Connection& connection = self(user_data);
        if (frame->hd.type == NGHTTP2_GOAWAY) connection.advance(ConnectionLife::peer_goaway);
        if (frame->hd.type == NGHTTP2_RST_STREAM)
            connection.read_.peer_streams.reset_by_peer(frame->hd.stream_id);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (ends_stream) connection.read_.peer_streams.ended_by_peer(frame->hd.stream_id);
        Http2Stream* stream = connection.find_stream(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        if (ends_stream) {
            stream->remote_ended = true;
            if (stream->phase() != StreamPhase::reset) connection.made_progress();  // a request is whole
        }
        if (frame->hd.type == NGHTTP2_HEADERS && stream->phase() == StreamPhase::receiving_head) {
            connection.head_complete(*stream);
        } else if (stream->remote_ended && stream->phase() == StreamPhase::reading_body) {
            connection.finish_body(*stream);
        }
        return 0;
    }

    // nghttp2 acknowledges received DATA by itself (WINDOW_UPDATE), kept or dropped alike.
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t size, void* user_data) {
        Http2Connection& connection = self(user_data);
        Http2Stream* stream = connection.find_stream(stream_id);
        if (stream == nullptr) return 0;
        if (stream->phase() == StreamPhase::waiting || stream->phase() == StreamPhase::routing ||
            stream->phase() == StreamPhase::reading_body) {
            connection.keep_body(*stream, as_text(data, size));
        }
        if (stream->phase() == StreamPhase::reading_body && stream->body_too_large) {
            connection.respond(*stream, connection.hold_response(std::move(stream->too_large)));
        }
        return 0;
    }

    // Every frame this side sends, nghttp2's own RST_STREAM and GOAWAY included.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Http2Connection& connection = self(user_data);
        if (frame->hd.type == NGHTTP2_RST_STREAM)
            connection.read_.peer_streams.reset_here(frame->hd.stream_id);
        if (frame->hd.type == NGHTTP2_GOAWAY) connection.advance(ConnectionLife::goaway_sent);
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            connection.response_sent(frame->hd.stream_id);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        Http2Connection& connection = self(user_data);
        if (Http2Stream* stream = connection.find_stream(stream_id)) connection.forget_stream(*stream);
        connection.admit_waiting();  // its response may have been what held the others back
        return 0;
    }

    static ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                                      std::size_t size, std::uint32_t* flags, nghttp2_data_source*,
                                      void* user_data) {
        Http2Connection& connection = self(user_data);
        Http2Stream* stream = connection.find_stream(stream_id);
        if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view rest = stream->response_bytes().substr(stream->response_sent);
        const std::size_t count = std::min(size, rest.size());
        rest.copy(reinterpret_cast<char*>(buffer), count);
        stream->response_sent += count;
        stream->response_hold.release(count);
        if (stream->response_sent == stream->response_bytes().size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            connection.body_taken(*stream);
        }
        return static_cast<ssize_t>(count);
    }
};

ssize_t http2_read_response_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                                 std::size_t size, std::uint32_t* flags, nghttp2_data_source* source,
                                 void* user_data) {
    return SessionCallbacks::read_response_body(session, stream_id, buffer, size, flags, source, user_data);
}

bool Http2Connection::open_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, SessionCallbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, SessionCallbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, SessionCallbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              SessionCallbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, SessionCallbacks::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, SessionCallbacks::on_frame_send);
    // Without an announced stream limit nghttp2 would keep every closed stream for its priority
    // tree, so a long-lived connection would grow with each request it ever carried. What the
    // frames that still come on closed streams need of their history is kept in `read_.peer_streams`.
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

// Everything the streams held goes with them, and with it their share of the budgets.
void Http2Connection::close_session() {
    if (session_ == nullptr) return;
    nghttp2_session_del(session_);
    session_ = nullptr;
    while (!streams_.empty()) {
        --in_phase_[phase_index(streams_.front().phase())];
        streams_.pop_front();
    }
    waiting_.clear();
}

// nghttp2 answers frames on the streams it holds and on idle ones; of the rest it knows nothing,
// since it keeps no closed streams, and would ignore every frame. Each DATA and HEADERS frame of
// the peer's is judged here before nghttp2 reads it: an error is submitted first, and nghttp2
// then skips the frame (after a connection error, all input), still decoding a field block.
void Http2Connection::judge_frame(const FrameHeader& frame) {
    const bool is_headers = frame.type == NGHTTP2_HEADERS;
    if (!is_headers && frame.type != NGHTTP2_DATA) return;
    if (frame.stream_id % 2 == 0) return;  // the connection's or this side's: nghttp2's to judge
    if (frame.stream_id > read_.peer_streams.highest()) {
        if (is_headers) read_.peer_streams.opened(frame.stream_id);
        return;
    }
    if (holds_open(frame.stream_id)) return;
    switch (read_.peer_streams.judge(is_headers, frame.stream_id)) {
        case LateFrame::pass:
            return;
        case LateFrame::stream_closed:
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame.stream_id, NGHTTP2_STREAM_CLOSED);
            return;
        case LateFrame::connection_stream_closed:
            nghttp2_session_terminate_session(session_, NGHTTP2_STREAM_CLOSED);
            return;
        case LateFrame::connection_protocol_error:
            nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
            return;
    }
}

// The stream is open or half-closed in nghttp2, which then answers its frames itself; an idle
// stream (named by a PRIORITY frame) does not count.
bool Http2Connection::holds_open(std::int32_t stream_id) const {
    nghttp2_stream* stream = nghttp2_session_find_stream(session_, stream_id);
    if (stream == nullptr) return false;
    const nghttp2_stream_proto_state state = nghttp2_stream_get_state(stream);
    return state != NGHTTP2_STREAM_STATE_IDLE && state != NGHTTP2_STREAM_STATE_CLOSED;
}

}  // namespace marrowfen::hub
