// libFuzzer target for a connection's HTTP/2 path: the input is what a peer sends after the client
// connection preface; serve_http2_with serves it with nghttp2, the real route table and budgets
// of the target's own, over a socket pair. The connection ends as in the service: its task owns
// the tracker entry. The peer shuts its sending side after its input, and every stream it finished
// (HEADERS and END_STREAM, not reset by itself) must still be answered with HEADERS or reset, unless
// the service sends GOAWAY; an input that ends inside a frame is a peer that hangs up at once.
// Beyond the sanitizers it checks every frame the service sends (lengths, stream ids, the first
// SETTINGS, each response's fields decoded with nghttp2's HPACK decoder, content-length against the
// DATA that follows) and that the body and answer budgets are back to 0 when the connection ends.
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/http2/connection.hpp"
#include "service/hub/http/http2/limits.hpp"
#include "support/h2_wire.hpp"

namespace {

namespace asio = boost::asio;
namespace hub = marrowfen::hub;

constexpr const char* TARGET = "http2_fuzz";

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    marrowfen::fuzz::fail(TARGET, what, detail);
}

namespace h2 = marrowfen::h2_wire;
using h2::ACK;
using h2::CONTINUATION;
using h2::DATA;
using h2::END_HEADERS;
using h2::END_STREAM;
using h2::GOAWAY;
using h2::HEADERS;
using h2::PADDED;
using h2::PING;
using h2::PRIORITY;
using h2::PRIORITY_FLAG;
using h2::PUSH_PROMISE;
using h2::RST_STREAM;
using h2::SETTINGS;
using h2::u32_at;
using h2::WINDOW_UPDATE;
using Fields = h2::Fields;

// The frame at `pos` of `bytes`, if it lies there whole.
std::optional<h2::FrameView> frame_at(std::string_view bytes, std::size_t pos) {
    return h2::frame_at(bytes.substr(pos));
}

// ---- What the peer sent ----

struct PeerStreams {
    std::set<std::uint32_t> finished;            // HEADERS and END_STREAM sent, not reset by the peer
    bool hangs_up = false;                       // the input ends inside a frame: the peer closes at once
    std::map<std::uint32_t, bool> head_request;  // stream -> whether its :method was HEAD, where known
    std::uint32_t max_frame_size = 16384;        // the most the peer allowed the service to send
};

PeerStreams read_peer_frames(std::string_view input) {
    PeerStreams peer;
    std::set<std::uint32_t> heads_done;
    std::set<std::uint32_t> ended;
    std::set<std::uint32_t> reset;
    std::set<std::uint32_t> opened;
    std::uint32_t last_opened = 0;
    h2::Decoder inflater;
    bool decodes = true;
    std::uint32_t block_stream = 0;  // of the field block that CONTINUATION frames go on with
    bool block_ends_stream = false;
    std::string block;
    const auto block_done = [&](std::uint32_t stream) {
        heads_done.insert(stream);
        if (block_ends_stream) ended.insert(stream);
        if (decodes) {
            const auto fields = inflater.decode(block);
            if (!fields) {
                decodes = false;
            } else {
                for (const auto& [name, value] : *fields) {
                    if (name == ":method") peer.head_request.try_emplace(stream, value == "HEAD");
                }
            }
        }
        block.clear();
        block_stream = 0;
    };
    for (std::size_t pos = 0;;) {
        const auto frame = frame_at(input, pos);
        if (!frame) {
            peer.hangs_up = pos != input.size();
            break;
        }
        pos += frame->size();
        switch (frame->type) {
            case HEADERS: {
                const auto fragment = h2::header_fragment(*frame);
                if (!fragment) {
                    decodes = false;
                    break;
                }
                // A stream id below the last one opened that names no stream seen is no new stream:
                // nghttp2 ignores its HEADERS (it cannot tell it from trailers of a stream it has
                // forgotten), so the service owes it nothing.
                if (frame->stream > last_opened) {
                    last_opened = frame->stream;
                    opened.insert(frame->stream);
                }
                block.assign(*fragment);
                block_ends_stream = (frame->flags & END_STREAM) != 0;
                block_stream = frame->stream;
                if ((frame->flags & END_HEADERS) != 0) block_done(frame->stream);
                break;
            }
            case CONTINUATION:
                if (block_stream != 0 && frame->stream == block_stream) {
                    block.append(frame->payload);
                    if ((frame->flags & END_HEADERS) != 0) block_done(frame->stream);
                }
                break;
            case DATA:
                if ((frame->flags & END_STREAM) != 0) ended.insert(frame->stream);
                break;
            case RST_STREAM:
                reset.insert(frame->stream);
                break;
            case SETTINGS:
                for (std::size_t at = 0; at + 6 <= frame->payload.size(); at += 6) {
                    const auto id = (static_cast<unsigned char>(frame->payload[at]) << 8) |
                                    static_cast<unsigned char>(frame->payload[at + 1]);
                    const std::uint32_t value = u32_at(frame->payload, at + 2);
                    if (id == NGHTTP2_SETTINGS_MAX_FRAME_SIZE && value > peer.max_frame_size)
                        peer.max_frame_size = value;
                }
                break;
            default:
                break;
        }
    }
    for (const std::uint32_t stream : heads_done) {
        if (stream % 2 == 1 && opened.contains(stream) && ended.contains(stream) && !reset.contains(stream))
            peer.finished.insert(stream);
    }
    return peer;
}

// ---- What the service sent ----

struct ServiceFrames {
    std::size_t parsed = 0;            // bytes of whole frames read so far
    std::set<std::uint32_t> answered;  // streams with a response HEADERS or a RST_STREAM
    bool goaway = false;
};

// Takes the whole frames that arrived since the last call.
void note_service_frames(std::string_view output, ServiceFrames& seen) {
    for (;;) {
        const auto frame = frame_at(output, seen.parsed);
        if (!frame) return;
        seen.parsed += frame->size();
        if (frame->type == HEADERS || frame->type == RST_STREAM) seen.answered.insert(frame->stream);
        if (frame->type == GOAWAY) seen.goaway = true;
    }
}

struct StreamAnswer {
    std::size_t content_length = 0;
    std::size_t received = 0;
    bool ended = false;
};

void check_response_fields(const Fields& fields, StreamAnswer& answer) {
    if (fields.empty() || fields[0].first != ":status") fail("response does not begin with :status");
    std::size_t status = 0;
    if (fields[0].second.size() != 3 || !marrowfen::fuzz::parse_decimal(fields[0].second, status) ||
        !marrowfen::fuzz::is_known_status(static_cast<unsigned>(status)))
        fail("bad :status", fields[0].second);
    bool has_length = false;
    bool has_date = false;
    bool has_type = false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const auto& [name, value] = fields[i];
        if (!marrowfen::fuzz::is_lower_case_token(name)) fail("field name not a lower-case token", name);
        if (name == "content-length") {
            if (has_length) fail("two content-length fields");
            has_length = true;
            if (!marrowfen::fuzz::parse_decimal(value, answer.content_length))
                fail("bad content-length", value);
        } else if (name == "date") {
            if (has_date) fail("two date fields");
            has_date = true;
            if (!marrowfen::fuzz::is_imf_fixdate(value)) fail("date not an IMF-fixdate", value);
        } else if (name == "content-type") {
            if (has_type) fail("two content-type fields");
            has_type = true;
        } else {
            fail("unexpected response field", name);
        }
    }
    if (!has_length) fail("no content-length");
    if (!has_date) fail("no date");
    if (!has_type) fail("no content-type");
}

void check_service_frames(std::string_view output, const PeerStreams& peer) {
    h2::Decoder inflater;
    std::map<std::uint32_t, StreamAnswer> answers;
    std::optional<std::uint32_t> goaway_last;
    std::size_t pos = 0;
    bool first = true;
    while (pos < output.size()) {
        const auto frame = frame_at(output, pos);
        if (!frame) fail("output ends inside a frame");
        pos += frame->size();
        const std::size_t length = frame->payload.size();
        if (length > peer.max_frame_size) fail("frame longer than the peer allows");
        if (first) {
            if (frame->type != SETTINGS || frame->flags != 0 || frame->stream != 0)
                fail("the first frame is not SETTINGS");
            // The service's fixed settings, and nothing else.
            std::map<int, std::uint32_t> settings;
            for (std::size_t at = 0; at + 6 <= frame->payload.size(); at += 6) {
                const int id = (static_cast<unsigned char>(frame->payload[at]) << 8) |
                               static_cast<unsigned char>(frame->payload[at + 1]);
                settings[id] = u32_at(frame->payload, at + 2);
            }
            const std::map<int, std::uint32_t> wanted{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
                                                      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
                                                      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16777216}};
            if (length % 6 != 0 || settings != wanted) fail("first SETTINGS differs from the service's");
            first = false;
            continue;
        }
        switch (frame->type) {
            case DATA: {
                auto found = answers.find(frame->stream);
                if (found == answers.end()) fail("DATA before the response HEADERS");
                StreamAnswer& answer = found->second;
                if (answer.ended) fail("DATA after the end of the stream");
                if ((frame->flags & PADDED) != 0) fail("padded DATA");
                answer.received += length;
                if (answer.received > answer.content_length) fail("more DATA than the content-length");
                if ((frame->flags & END_STREAM) != 0) {
                    answer.ended = true;
                    if (answer.received != answer.content_length) fail("DATA ends before the content-length");
                }
                break;
            }
            case HEADERS: {
                if (frame->stream == 0 || frame->stream % 2 == 0)
                    fail("HEADERS on a stream the peer cannot open");
                if ((frame->flags & END_HEADERS) == 0 || (frame->flags & (PADDED | PRIORITY_FLAG)) != 0)
                    fail("response HEADERS not in one plain frame");
                if (answers.contains(frame->stream)) fail("a second response on a stream");
                if (goaway_last && frame->stream > *goaway_last) fail("a response past GOAWAY's last stream");
                const auto fields = inflater.decode(frame->payload);
                if (!fields) fail("response HEADERS do not decode");
                StreamAnswer& answer = answers[frame->stream];
                check_response_fields(*fields, answer);
                const auto method = peer.head_request.find(frame->stream);
                const bool head = method != peer.head_request.end() && method->second;
                if ((frame->flags & END_STREAM) != 0) {
                    answer.ended = true;
                    if (answer.content_length != 0 && method != peer.head_request.end() && !head)
                        fail("a response without the body its content-length gives");
                } else if (head) {
                    fail("a response to HEAD with a body");
                }
                break;
            }
            case RST_STREAM:
                if (frame->stream == 0 || length != 4) fail("bad RST_STREAM");
                break;
            case SETTINGS:
                if (frame->stream != 0 || frame->flags != ACK || length != 0)
                    fail("a later SETTINGS that is not an acknowledgement");
                break;
            case PING:
                if (frame->stream != 0 || length != 8 || frame->flags != ACK) fail("bad PING");
                break;
            case GOAWAY:
                if (frame->stream != 0 || length < 8) fail("bad GOAWAY");
                goaway_last = u32_at(frame->payload) & 0x7fffffffU;
                break;
            case WINDOW_UPDATE:
                if (length != 4 || (u32_at(frame->payload) & 0x7fffffffU) == 0) fail("bad WINDOW_UPDATE");
                break;
            case PRIORITY:
            case PUSH_PROMISE:
            case CONTINUATION:
            default:
                fail("a frame type the service never sends", std::to_string(frame->type));
        }
    }
    if (first) {
        // A connection that sent nothing ended before nghttp2 wrote its settings: not the case here,
        // where the preface is always whole.
        fail("no SETTINGS from the service");
    }
}

// ---- One connection ----

struct Harness {
    asio::io_context io{1};
    hub::SharedRoutes routes = marrowfen::fuzz::harmless_routes(io.get_executor());
    std::shared_ptr<hub::ConnectionTracker> tracker = hub::ConnectionTracker::create();
    // Small budgets, so that inputs reach their limits.
    hub::ProcessBudgets budgets{65536, 65536};
};

struct Peer {
    explicit Peer(asio::local::stream_protocol::socket socket) : socket(std::move(socket)) {}
    asio::local::stream_protocol::socket socket;
    std::string output;
    ServiceFrames seen;
    bool closed = false;  // the service's side ended
};

// The peer sends its input and then shuts its sending side, as a client that has no more to ask
// does; every request it finished must still be answered. One whose input ends inside a frame hangs
// up instead, before any answer can come.
asio::awaitable<void> send_all(Peer& peer, std::string_view input, const PeerStreams& streams) {
    boost::system::error_code ec;
    co_await asio::async_write(peer.socket, asio::buffer(input),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (streams.hangs_up) {
        peer.socket.close(ec);
        co_return;
    }
    peer.socket.shutdown(asio::socket_base::shutdown_send, ec);
}

// The connection as serve_connection runs it: its task owns the tracker entry, which goes when the
// task ends, with no cleanup here.
asio::awaitable<void> serve_owned(asio::ip::tcp::socket socket, hub::SharedRoutes routes,
                                  hub::Http2Options options,
                                  std::unique_ptr<hub::ConnectionTracker::Entry> entry) {
    options.tracked = entry.get();
    co_await hub::serve_http2_with(std::move(socket), std::string(hub::HTTP2_CLIENT_PREFACE),
                                   std::move(routes), std::move(options));
}

asio::awaitable<void> receive_all(Peer& peer) {
    std::array<char, 65536> chunk{};
    for (;;) {
        boost::system::error_code ec;
        const std::size_t count = co_await peer.socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        peer.output.append(chunk.data(), count);
        note_service_frames(peer.output, peer.seen);
        if (ec) peer.closed = true;
        if (std::getenv("MARROWFEN_FUZZ_SHOW") != nullptr) {
            std::fprintf(stderr, "peer: %zu bytes, %zu streams answered, goaway %d, closed %d\n",
                         peer.output.size(), peer.seen.answered.size(), peer.seen.goaway ? 1 : 0,
                         peer.closed ? 1 : 0);
        }
        if (ec) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const PeerStreams streams = read_peer_frames(input);

    marrowfen::fuzz::SocketPair pair = marrowfen::fuzz::make_socket_pair(harness.io);
    Peer peer(std::move(pair.peer));
    hub::Http2Options options;
    options.timeouts.send = std::chrono::seconds(5);
    options.budgets = &harness.budgets;
    bool served = false;
    asio::co_spawn(harness.io,
                   serve_owned(std::move(pair.service), harness.routes, std::move(options),
                               harness.tracker->open(harness.io.get_executor())),
                   [&served](const std::exception_ptr& error) {
                       if (error) fail("serve_http2_with threw");
                       served = true;
                   });
    asio::co_spawn(harness.io, send_all(peer, input, streams), asio::detached);
    asio::co_spawn(harness.io, receive_all(peer), asio::detached);
    harness.io.run();
    harness.io.restart();

    static const bool show = std::getenv("MARROWFEN_FUZZ_SHOW") != nullptr;
    if (show) {
        for (std::size_t pos = 0;;) {
            const auto frame = frame_at(peer.output, pos);
            if (!frame) break;
            std::fprintf(stderr, "service frame: type %u flags 0x%02x stream %u length %zu\n", frame->type,
                         frame->flags, frame->stream, frame->payload.size());
            pos += frame->size();
        }
    }
    if (!served) fail("serve_http2_with did not complete");
    if (harness.tracker->count() != 0) fail("the connection is still counted");
    if (harness.budgets.bodies.used() != 0)
        fail("body budget not back to 0", std::to_string(harness.budgets.bodies.used()));
    if (harness.budgets.responses.used() != 0)
        fail("answer budget not back to 0", std::to_string(harness.budgets.responses.used()));
    if (harness.budgets.connections != 0) fail("connection count not back to 0");
    if (!streams.hangs_up) check_service_frames(peer.output, streams);
    return 0;
}
