// Writes the seed corpora of the connection fuzz targets into <dir>/http1 and <dir>/http2: valid
// requests of every route and of each refusal, pipelined, chunked, with Expect: 100-continue, and
// for HTTP/2 frame sequences (after the client preface, which the target adds) whose field blocks
// nghttp2's own HPACK encoder makes.
//   make_fuzz_seeds <dir>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/h2_wire.hpp"

namespace {

namespace fs = std::filesystem;

// Writes one corpus file and ends the program with status 1 if that fails. The file is truncated
// first, so a name used twice in one directory keeps just the later bytes; HTTP/1 and HTTP/2 share
// names such as ping, hence their separate directories.
void write_seed(const fs::path& dir, const std::string& name, std::string_view bytes) {
    // Binary mode keeps CR, LF and zero bytes exactly as built on platforms that translate line
    // ends.
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // This check also catches a failed open, because writing to a stream that did not open leaves
    // it in the failed state.
    if (!out) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write %s\n", (dir / name).c_str());
        std::exit(1);
    }
}

// ---- HTTP/1 ----

std::string request(std::string_view method, std::string_view target, std::string_view fields = {},
                    std::string_view body = {}, std::string_view version = "HTTP/1.1") {
    // The text is joined as given: each line in fields must bring its own CRLF, and no
    // Content-Length is added for body. A caller that passes a body describes its length itself,
    // or misstates it on purpose.
    std::string out = std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\n";
    out += "Host: 127.0.0.1:47890\r\n";
    out += fields;
    // This empty line ends the head, whether or not fields were given.
    out += "\r\n";
    out += body;
    return out;
}

// Takes Content-Length from the body itself, so the two agree: the 36-byte start_body gives
// "Content-Length: 36". The lines in more_fields need their own CRLF, as in request().
std::string json_start(std::string_view body, std::string_view more_fields = {}) {
    return request("POST", "/start",
                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n" + std::string(more_fields),
                   body);
}

void http1_seeds(const fs::path& dir) {
    const std::string start_body = R"({"path":"no-such-program","arg":"x"})";
    write_seed(dir, "ping", request("GET", "/ping"));
    write_seed(dir, "ping_http10", request("GET", "/ping", {}, {}, "HTTP/1.0"));
    // HTTP/1.0 closes after a response unless the client asks otherwise, so the first request asks
    // for keep-alive to let the second be read; the second does not ask.
    write_seed(dir, "ping_http10_keep_alive",
               request("GET", "/ping", "Connection: keep-alive\r\n", {}, "HTTP/1.0") +
                   request("GET", "/ping", {}, {}, "HTTP/1.0"));
    write_seed(dir, "ping_close", request("GET", "/ping", "Connection: close\r\n"));
    write_seed(dir, "ping_absolute", request("GET", "http://127.0.0.1:47890/ping?x=1"));
    write_seed(dir, "logs", request("GET", "/logs"));
    write_seed(dir, "stop", request("POST", "/stop", "Content-Length: 0\r\n"));
    write_seed(dir, "start", json_start(start_body));
    write_seed(dir, "start_array", json_start(R"(["no-such-program","x"])"));
    write_seed(dir, "start_bad_json_400", json_start(R"({"path":1})"));
    write_seed(dir, "start_no_type",
               request("POST", "/start", "Content-Length: " + std::to_string(start_body.size()) + "\r\n",
                       start_body));
    write_seed(dir, "start_wrong_type_415",
               request("POST", "/start", "Content-Type: text/plain\r\nContent-Length: 2\r\n", "{}"));
    // The announced length is what matters here: 2,000,000 bytes are declared and one is sent,
    // which keeps the seed small.
    write_seed(
        dir, "start_too_large_413",
        request("POST", "/start", "Content-Type: application/json\r\nContent-Length: 2000000\r\n", "{"));
    // Declares 100 bytes and sends 7, so the input ends in the middle of the body.
    write_seed(dir, "start_truncated_400", request("POST", "/start", "Content-Length: 100\r\n", "{\"path\""));
    write_seed(dir, "start_chunked",
               request("POST", "/start", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
                       "10\r\n{\"path\":\"no-such\r\n14\r\n-program\",\"arg\":\"\"}\r\n0\r\n\r\n"));
    write_seed(dir, "start_chunked_broken_400",
               request("POST", "/start", "Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n0\r\n\r\n"));
    // One two-byte chunk with an extension after its size, then a trailer field between the last
    // chunk and the final empty line.
    write_seed(dir, "start_chunked_trailer",
               request("POST", "/start", "Transfer-Encoding: chunked\r\n",
                       "2;x=y\r\n{}\r\n0\r\nTrailer: 1\r\n\r\n"));
    // The body follows at once, without waiting for the interim response, so the server finds it
    // already in its input.
    write_seed(dir, "start_expect_continue", json_start(start_body, "Expect: 100-continue\r\n"));
    write_seed(dir, "ping_expect_continue",
               request("GET", "/ping", "Expect: 100-continue\r\nContent-Length: 3\r\n", "abc"));
    write_seed(dir, "method_405", request("PUT", "/ping") + request("DELETE", "/start"));
    write_seed(dir, "head_405", request("HEAD", "/ping") + request("HEAD", "/logs"));
    // Written out by hand because request() puts the loopback Host into whatever it builds.
    write_seed(dir, "foreign_host_403", "GET /ping HTTP/1.1\r\nHost: example.com\r\n\r\n");
    write_seed(dir, "cross_origin_403",
               request("POST", "/stop", "Origin: http://example.com\r\nSec-Fetch-Site: cross-site\r\n"));
    write_seed(dir, "bad_request_line_400", "G@T /ping HTTP/1.1\r\n\r\n");
    write_seed(dir, "bad_version_400", "GET /ping HTTP/3.7\r\n\r\n");
    write_seed(dir, "bad_field_400", "GET /ping HTTP/1.1\r\nBad Field: x\r\n\r\n");
    write_seed(dir, "bad_transfer_coding_400", request("POST", "/stop", "Transfer-Encoding: gzip\r\n"));
    write_seed(dir, "folded_field", "GET /ping HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n");
    // With its slash the target is 65,541 bytes, five more than 64 KiB.
    write_seed(dir, "target_too_long_414", "GET /" + std::string(65540, 'a') + " HTTP/1.1\r\n\r\n");
    write_seed(dir, "head_too_large_431",
               "GET /ping HTTP/1.1\r\nX-Big: " + std::string(420000, 'b') + "\r\n\r\n");
    write_seed(dir, "pipelined",
               request("GET", "/ping") + json_start(start_body) + request("GET", "/logs") +
                   request("POST", "/stop", "Content-Length: 0\r\n") + request("GET", "/ping"));
    // Blank lines stand before the first request, one ending in CRLF and one in a bare LF, and
    // another CRLF stands between the two requests.
    write_seed(dir, "pipelined_blank_lines",
               "\r\n\n" + request("GET", "/ping") + "\r\n" + request("GET", "/logs"));
    // Both GETs carry a body, one by length and one chunked. A server that did not consume them
    // would read "hello" or the chunk lines as the start of the next request.
    write_seed(dir, "pipelined_body_skipped",
               request("GET", "/ping", "Content-Length: 5\r\n", "hello") +
                   request("GET", "/logs", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n") +
                   request("GET", "/ping"));
    write_seed(dir, "upgrade_h2c",
               request("GET", "/ping",
                       "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                       "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n"));
    write_seed(dir, "lf_only", "GET /ping HTTP/1.1\nHost: 127.0.0.1\n\n");
    // Stops inside the Host value, so the head never gets its closing empty line.
    write_seed(dir, "half_head", "GET /ping HTTP/1.1\r\nHost: 127");
}

// ---- HTTP/2 ----

namespace h2 = marrowfen::h2_wire;
using h2::ACK;
using h2::CONTINUATION;
using h2::DATA;
using h2::END_HEADERS;
using h2::END_STREAM;
using h2::frame;
using h2::GOAWAY;
using h2::HEADERS;
using h2::PADDED;
using h2::PING;
using h2::PRIORITY;
using h2::RST_STREAM;
using h2::settings;
using h2::SETTINGS;
using h2::u32;
using h2::WINDOW_UPDATE;

using Fields = std::vector<std::pair<std::string, std::string>>;

// One deflater per seed connection, as the peer's encoder is one per connection.
class Deflater {
public:
    // 4096 is the largest dynamic table the encoder may use, which is also HPACK's default, so the
    // peer's decoder needs no setting to follow it.
    Deflater() { nghttp2_hd_deflate_new(&deflater_, 4096); }
    // The destructor frees the raw handle, so a copy would free it a second time.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() { nghttp2_hd_deflate_del(deflater_); }

    // Encodes one field block. Encoding can add fields to the dynamic table, and later blocks may
    // refer to them by index, so a decoder has to see the blocks of one Deflater in the order they
    // were made.
    std::string block(const Fields& fields) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields) {
            // nghttp2_nv takes non-const pointers, hence the casts. They point into the caller's
            // fields, which must outlive the encoding call below.
            nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                           const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // The bound is the largest size the block can take, so the buffer is made that large first
        // and cut to the real size afterwards.
        std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
        const auto size = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()),
                                                out.size(), nva.data(), nva.size());
        // A negative result is an nghttp2 error; the block is then empty.
        out.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
        return out;
    }

private:
    nghttp2_hd_deflater* deflater_ = nullptr;
};

// The pseudo-header fields come first, since HTTP/2 treats a request with one after a regular
// field as malformed; more is therefore appended at the end.
Fields head_fields(std::string method, std::string path, Fields more = {}) {
    Fields fields{{":method", std::move(method)},
                  {":scheme", "http"},
                  {":authority", "127.0.0.1:47890"},
                  {":path", std::move(path)}};
    for (auto& field : more) fields.push_back(std::move(field));
    return fields;
}

// The peer's first SETTINGS: server push off (0x2) and an initial stream window of 65535 bytes
// (0x4), the protocol's default.
std::string opening() { return settings({{0x2, 0}, {0x4, 65535}}); }

// A request complete in one HEADERS frame: END_STREAM says that no body follows. It also serves
// for bodiless requests with other methods, such as POST /stop.
std::string get(Deflater& deflater, std::uint32_t stream, std::string path, std::string method = "GET") {
    return frame(HEADERS, END_HEADERS | END_STREAM, stream,
                 deflater.block(head_fields(std::move(method), std::move(path))));
}

// A request with a body in a single DATA frame. It adds no content-length, so END_STREAM is what
// marks the end of the body.
std::string start(Deflater& deflater, std::uint32_t stream, std::string_view body, Fields more = {}) {
    more.emplace_back("content-type", "application/json");
    std::string out =
        frame(HEADERS, END_HEADERS, stream, deflater.block(head_fields("POST", "/start", more)));
    out += frame(DATA, END_STREAM, stream, body);
    return out;
}

void http2_seeds(const fs::path& dir) {
    const std::string body = R"({"path":"no-such-program","arg":"x"})";
    {
        Deflater d;
        write_seed(dir, "ping", opening() + get(d, 1, "/ping"));
    }
    {
        Deflater d;
        // The SETTINGS acknowledgement is sent ahead of time, because a seed is a fixed byte
        // string and cannot react to the service. Client streams take odd, rising ids.
        write_seed(dir, "every_route",
                   opening() + frame(SETTINGS, ACK, 0, {}) + get(d, 1, "/ping") + start(d, 3, body) +
                       get(d, 5, "/logs") + get(d, 7, "/stop", "POST") + get(d, 9, "/ping", "HEAD"));
    }
    {
        Deflater d;
        // In turn: a wrong method, JSON cut off after the colon, an unknown path, a wrong content
        // type and a foreign origin, each on a stream of its own so that one refusal does not
        // stand in for another.
        write_seed(dir, "refusals",
                   opening() + get(d, 1, "/ping", "PUT") + start(d, 3, "{\"path\":") + get(d, 5, "/nothing") +
                       frame(HEADERS, END_HEADERS | END_STREAM, 7,
                             d.block(head_fields("POST", "/start", {{"content-type", "text/plain"}}))) +
                       frame(HEADERS, END_HEADERS | END_STREAM, 9,
                             d.block(head_fields("GET", "/ping", {{"origin", "http://example.com"}}))));
    }
    {
        Deflater d;
        std::string big(1048577, 'x');
        write_seed(dir, "start_too_large_413",
                   opening() +
                       frame(HEADERS, END_HEADERS, 1,
                             d.block(head_fields("POST", "/start", {{"content-length", "2000000"}}))) +
                       frame(DATA, END_STREAM, 1, "{}"));
    }
    {
        Deflater d;
        // The body in pieces, with padding, a CONTINUATION and a trailer block.
        const std::string block =
            d.block(head_fields("POST", "/start", {{"content-type", "application/json"}}));
        // The cut falls at half the byte count, wherever that lands in a field. The receiver must
        // join both halves before decoding.
        const std::string half1 = block.substr(0, block.size() / 2);
        const std::string half2 = block.substr(block.size() / 2);
        // PADDED layout: a length byte of 4, ten bytes of the body, then four zero bytes, 15 in
        // all. The length byte must match the padding, or the receiver takes the wrong bytes as
        // body.
        std::string padded = std::string(1, '\x04') + body.substr(0, 10) + std::string(4, '\0');
        // The first HEADERS lacks END_HEADERS, so CONTINUATION must come next on the same stream.
        // Neither DATA frame ends the stream; the trailer block does, after 10 and then 26 bytes
        // of body.
        write_seed(dir, "start_in_pieces",
                   opening() + frame(HEADERS, 0, 1, half1) + frame(CONTINUATION, END_HEADERS, 1, half2) +
                       frame(DATA, PADDED, 1, padded) + frame(DATA, 0, 1, body.substr(10)) +
                       frame(HEADERS, END_HEADERS | END_STREAM, 1, d.block({{"x-trailer", "1"}})));
    }
    {
        Deflater d;
        // PING needs exactly 8 bytes, and PRIORITY 5: the stream depended on and a weight byte.
        // Stream 1 is cancelled (code 8) right after its request, so read_peer_frames leaves it
        // out of finished and keeps stream 3.
        write_seed(dir, "control_frames",
                   opening() + frame(PING, 0, 0, "12345678") + frame(WINDOW_UPDATE, 0, 0, u32(65536)) +
                       frame(PRIORITY, 0, 3, u32(1) + "\x10") + get(d, 1, "/logs") +
                       frame(WINDOW_UPDATE, 0, 1, u32(100)) + frame(RST_STREAM, 0, 1, u32(8)) +
                       get(d, 3, "/ping") + frame(GOAWAY, 0, 0, u32(3) + u32(0)));
    }
    {
        Deflater d;
        // A stream left open with its body unsent, reset by the peer.
        write_seed(dir, "reset_open_stream",
                   opening() + frame(HEADERS, END_HEADERS, 1, d.block(head_fields("POST", "/start"))) +
                       frame(DATA, 0, 1, "{\"pa") + frame(RST_STREAM, 0, 1, u32(8)) + get(d, 3, "/ping"));
    }
    {
        Deflater d;
        // A window of 0: answers wait for WINDOW_UPDATE.
        write_seed(dir, "zero_window",
                   settings({{0x4, 0}}) + get(d, 1, "/ping") + get(d, 3, "/logs") +
                       frame(WINDOW_UPDATE, 0, 1, u32(3)) + frame(WINDOW_UPDATE, 0, 3, u32(100)));
    }
    {
        Deflater d;
        std::string many = opening();
        // Odd ids 1 to 199 make 100 requests, 33 of them for /logs (3, 9, up to 195). Each is
        // appended in its own statement, so blocks are encoded in the order they are sent.
        for (std::uint32_t stream = 1; stream < 200; stream += 2)
            many += get(d, stream, stream % 3 == 0 ? "/logs" : "/ping");
        write_seed(dir, "many_streams", many);
    }
    {
        Deflater d;
        // Stream 1 opens after stream 3, though new ids must rise; then come DATA on stream 0 and
        // SETTINGS on stream 1, both connection errors in HTTP/2.
        write_seed(dir, "protocol_errors",
                   opening() + get(d, 3, "/ping") + get(d, 1, "/ping") + frame(DATA, 0, 0, "x") +
                       frame(SETTINGS, 0, 1, {}));
    }
    write_seed(dir, "settings_only", opening());
    // HTTP/2 requires SETTINGS as the first frame after the preface; here a PING takes its place.
    write_seed(dir, "no_settings_first", frame(PING, 0, 0, "12345678"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <dir>\n");
        return 2;
    }
    const fs::path root = argv[1];
    // The directories must exist before any seed is written, as ofstream does not create them.
    // Existing ones are accepted, so a second run overwrites seeds of the same name and leaves
    // other files alone.
    fs::create_directories(root / "http1");
    fs::create_directories(root / "http2");
    http1_seeds(root / "http1");
    http2_seeds(root / "http2");
    return 0;
}
