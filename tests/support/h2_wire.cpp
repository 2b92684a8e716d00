/*
 * Writes HTTP/2 frames as plain strings and cuts received bytes back into frames. On the way out,
 * the frame writers end in frame(), which puts the head before a payload built from u32() fields,
 * an encoded header block or a body. On the way in, Connection moves socket chunks into
 * FrameReader, which finds whole frames with frame_at(), gathers header fragments and passes each
 * finished block to its Decoder. Unread bytes, the gathered block and the HPACK table last from
 * call to call, so frames have to be taken in arrival order.
 */
#include "h2_wire.hpp"

#include <nghttp2/nghttp2.h>

namespace marrowfen::h2_wire {

std::string u32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    // The length has 24 bits, so the payload must stay below 16777216 bytes for the head to match
    // it. A payload of 300 bytes gives 00 01 2C.
    std::string out{static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                    static_cast<char>(size & 0xFF), static_cast<char>(type), static_cast<char>(flags)};
    out += u32(stream);
    out += payload;
    return out;
}

std::string settings(const Settings& entries) {
    std::string payload;
    // An entry takes six bytes: id 4 with value 65535 becomes 00 04 00 00 FF FF. Order and
    // duplicates are kept, and no entries leaves a bare 9-byte frame.
    for (const auto& [id, value] : entries) {
        payload += static_cast<char>(id >> 8);
        payload += static_cast<char>(id & 0xFF);
        payload += u32(value);
    }
    return frame(SETTINGS, 0, 0, payload);
}

std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
    return frame(RST_STREAM, 0, stream, u32(code));
}

std::string goaway(std::uint32_t last_stream, std::uint32_t code) {
    return frame(GOAWAY, 0, 0, u32(last_stream) + u32(code));
}

std::string opening(const Settings& entries) { return std::string(PREFACE) + settings(entries); }

std::string encode(const Fields& fields) {
    nghttp2_hd_deflater* deflater = nullptr;
    if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) return {};
    std::vector<nghttp2_nv> list;
    for (const auto& [name, value] : fields) {
        // nghttp2_nv wants non-const pointers, hence the casts. The list only borrows the strings,
        // so `fields` must stay alive until the deflate call is done.
        list.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NO_INDEX});
    }
    // The bound is an upper limit on the encoded size; the block is cut to what was really written
    // below.
    std::string block(nghttp2_hd_deflate_bound(deflater, list.data(), list.size()), '\0');
    const auto size = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()),
                                            block.size(), list.data(), list.size());
    nghttp2_hd_deflate_del(deflater);
    // A negative size is an error code. Cast unchecked it would become a huge length, so it yields
    // an empty block instead.
    block.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return block;
}

Fields request_fields(std::string_view method, std::string_view path, const Fields& more) {
    Fields fields{{":method", std::string(method)},
                  {":scheme", "http"},
                  {":path", std::string(path)},
                  {":authority", "127.0.0.1"}};
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                    const std::string* body, const Fields& more) {
    // `more` is held back here so that it lands after the content fields.
    Fields fields = request_fields(method, path);
    if (body != nullptr) {
        fields.emplace_back("content-type", "application/json");
        fields.emplace_back("content-length", std::to_string(body->size()));
    }
    fields.insert(fields.end(), more.begin(), more.end());
    // Without a body the HEADERS frame ends the stream itself, with flags 0x05. An empty but
    // non-null body still counts as one: content-length 0 and an empty DATA frame with END_STREAM.
    const std::uint8_t end = body == nullptr ? END_STREAM : 0;
    std::string out = frame(HEADERS, END_HEADERS | end, stream, encode(fields));
    if (body != nullptr) out += frame(DATA, END_STREAM, stream, *body);
    return out;
}

// `high` is ORed in, so its low `bits` bits must be clear. With 7 bits, 300 fills the prefix (7F)
// and leaves 173, written as AD 01, low seven bits first.
void hpack_int(std::string& out, std::uint8_t high, int bits, std::size_t value) {
    const std::size_t max = (std::size_t{1} << bits) - 1;
    // Strictly less: a prefix of all ones announces more bytes, so 127 in 7 bits has to be written
    // as 7F 00.
    if (value < max) {
        out += static_cast<char>(high | value);
        return;
    }
    out += static_cast<char>(high | max);
    for (value -= max; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
    out += static_cast<char>(value);
}

std::string hpack_indexed_literal(std::string_view name, std::string_view value) {
    // 0x40 with index 0 announces a new name. The zero high bit on both lengths marks plain, not
    // Huffman-coded, text: "x" and "ab" give 40 01 78 02 61 62.
    std::string block{static_cast<char>(0x40)};
    hpack_int(block, 0x00, 7, name.size());
    block += name;
    hpack_int(block, 0x00, 7, value.size());
    block += value;
    return block;
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
    // The size is tested first because the unsigned subtraction would wrap on fewer than 4 bytes.
    if (bytes.size() < 4 || at > bytes.size() - 4) return 0xFFFFFFFF;
    std::uint32_t value = 0;
    // Without the cast, a byte of 0x80 or more could sign-extend where char is signed and
    // overwrite the higher bytes.
    for (std::size_t i = at; i < at + 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

std::optional<FrameView> frame_at(std::string_view bytes) {
    if (bytes.size() < FRAME_HEAD_SIZE) return std::nullopt;
    const auto byte = [&](std::size_t i) { return std::size_t{static_cast<std::uint8_t>(bytes[i])}; };
    const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    // Cannot wrap, as the head is known to be there. A partial payload counts as no frame yet.
    if (bytes.size() - FRAME_HEAD_SIZE < length) return std::nullopt;
    FrameView view;
    view.type = static_cast<std::uint8_t>(bytes[3]);
    view.flags = static_cast<std::uint8_t>(bytes[4]);
    view.stream = u32_at(bytes, 5) & 0x7FFFFFFF;
    view.payload = bytes.substr(FRAME_HEAD_SIZE, length);
    return view;
}

std::optional<std::string_view> header_fragment(const FrameView& frame) {
    std::string_view payload = frame.payload;
    // The order follows the layout: pad length, priority, fragment, padding. A 20-byte payload
    // with both flags and a pad of 4 leaves 20 - 1 - 5 - 4 = 10 bytes.
    std::size_t pad = 0;
    if ((frame.flags & PADDED) != 0) {
        if (payload.empty()) return std::nullopt;
        pad = static_cast<std::uint8_t>(payload[0]);
        payload.remove_prefix(1);
    }
    if (frame.type == HEADERS && (frame.flags & PRIORITY_FLAG) != 0) {
        if (payload.size() < 5) return std::nullopt;
        payload.remove_prefix(5);
    }
    // Compared after the priority bytes are gone, so padding can't reach into them. Padding that
    // takes up the whole rest leaves an empty fragment, which is valid.
    if (pad > payload.size()) return std::nullopt;
    payload.remove_suffix(pad);
    return payload;
}

// Keeps the nghttp2 type out of the header. A null pointer marks a decoder that can no longer
// decode.
struct Decoder::Inflater {
    nghttp2_hd_inflater* inflater = nullptr;
};

Decoder::Decoder()
    : inflater_(new Inflater, [](Inflater* held) {
          if (held->inflater != nullptr) nghttp2_hd_inflate_del(held->inflater);
          delete held;
      }) {
    if (nghttp2_hd_inflate_new(&inflater_->inflater) != 0) inflater_->inflater = nullptr;
}

std::optional<Fields> Decoder::decode(std::string_view block) {
    if (inflater_->inflater == nullptr) return std::nullopt;
    Fields fields;
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
        nghttp2_nv field{};
        int flags = 0;
        // A call yields at most one field, hence the loop. The last argument says that the input
        // holds the whole block.
        const auto used = nghttp2_hd_inflate_hd2(inflater_->inflater, &field, &flags, in, left, 1);
        if (used < 0) {
            // After an error the dynamic table can't be relied on, so the inflater is dropped and
            // later blocks give nothing.
            nghttp2_hd_inflate_del(inflater_->inflater);
            inflater_->inflater = nullptr;
            return std::nullopt;
        }
        in += used;
        left -= static_cast<std::size_t>(used);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
            // Copied at once, since the name and value belong to the inflater and may not outlast
            // its next call.
            fields.emplace_back(std::string(reinterpret_cast<const char*>(field.name), field.namelen),
                                std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
        }
        if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
            // Readies the inflater for the next block while keeping its dynamic table.
            nghttp2_hd_inflate_end_headers(inflater_->inflater);
            return fields;
        }
        // No field came and no input is left, so another round would make no progress.
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return std::nullopt;
    }
}

std::optional<std::string> Frame::field(std::string_view name) const {
    if (!fields) return std::nullopt;
    // Names are compared exactly, case included, and the first of several equal names wins.
    for (const auto& [key, value] : *fields) {
        if (key == name) return value;
    }
    return std::nullopt;
}

void FrameReader::add(std::string_view bytes) {
    // Drops consumed bytes once all are read, or the buffer would grow with each frame.
    if (at_ > 0 && at_ == buffer_.size()) {
        buffer_.clear();
        at_ = 0;
    }
    buffer_ += bytes;
}

std::optional<Frame> FrameReader::next() {
    const auto view = frame_at(std::string_view(buffer_).substr(at_));
    if (!view) {
        // What is left moves to the front, so that the buffer holds one frame's bytes at most.
        if (at_ > 0) {
            buffer_.erase(0, at_);
            at_ = 0;
        }
        return std::nullopt;
    }
    // The payload is copied because the view points into `buffer_`, which a later add() or erase
    // may change. Moving `at_` leaves the view usable below.
    Frame frame{view->type, view->flags, view->stream, std::string(view->payload), std::nullopt};
    at_ += view->size();
    if (frame.type == HEADERS || frame.type == CONTINUATION) {
        // HEADERS starts the block afresh and CONTINUATION extends it. A fragment that doesn't fit
        // counts as empty.
        if (frame.type == HEADERS) block_.assign(header_fragment(*view).value_or(std::string_view()));
        if (frame.type == CONTINUATION) block_ += frame.payload;
        if ((frame.flags & END_HEADERS) != 0) {
            frame.fields = decoder_.decode(block_);
            block_.clear();
        }
    }
    return frame;
}

bool Connection::connect(std::uint16_t port, Clock::duration bound) {
    ended_ = false;
    return socket_.connect(port, Clock::now() + bound);
}

bool Connection::send(std::string_view bytes, Clock::duration bound) {
    return socket_.send(bytes, Clock::now() + bound);
}

bool Connection::receive(Clock::time_point until) {
    if (ended_) return false;
    // The socket appends, so old bytes left here would reach the reader twice.
    chunk_.clear();
    switch (socket_.receive(chunk_, until)) {
        case loopback::Read::data:
            reader_.add(chunk_);
            return true;
        case loopback::Read::closed:
            ended_ = true;
            return false;
        // `ended_` stays false, which is how callers tell a timeout from a close.
        case loopback::Read::timed_out:
            return false;
    }
    return false;
}

std::optional<Frame> Connection::next_frame(Clock::time_point until) {
    for (;;) {
        // Buffered frames come first, so those received before a close are still handed out after
        // it.
        if (auto frame = reader_.next()) return frame;
        if (!receive(until)) return std::nullopt;
    }
}

bool Connection::closed_by(Clock::time_point until) {
    while (receive(until)) {
    }
    return ended_;
}

std::string Connection::stream_end(std::uint32_t stream, Clock::time_point until) {
    while (const auto frame = next_frame(until)) {
        // Frames of other streams are consumed and lost: waiting on stream 3 discards an end of
        // stream 1 that comes first.
        if (frame->stream != stream) continue;
        // The type matters because bit 0x1 means ACK on SETTINGS and PING.
        if ((frame->type == DATA || frame->type == HEADERS) && (frame->flags & END_STREAM) != 0)
            return "answered";
        if (frame->type == RST_STREAM && frame->payload.size() == 4)
            return "reset " + std::to_string(u32_at(frame->payload));
    }
    return ended_ ? "connection ended" : "timed out";
}

}  // namespace marrowfen::h2_wire
