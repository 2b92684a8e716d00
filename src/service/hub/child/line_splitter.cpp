#include "service/hub/child/line_splitter.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "service/hub/platform/utf.hpp"

namespace marrowfen::hub {

namespace {

// A line buffer that grew past this is given back once its line is out, so that a pipe which
// once carried a long line does not hold on to its storage.
constexpr std::size_t KEPT_LINE_CAPACITY = 4096;

// Length of the longest well-formed prefix of `bytes`. ASCII, by far the most common text, is
// passed eight bytes at a time; only other bytes are decoded.
std::size_t well_formed_prefix(std::string_view bytes) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
    const char* const data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    while (at < size) {
        for (std::uint64_t word = 0; size - at >= sizeof word; at += sizeof word) {
            std::memcpy(&word, data + at, sizeof word);
            if ((word & HIGH_BITS) != 0) break;
        }
        while (at < size && static_cast<unsigned char>(data[at]) < 0x80) ++at;
        if (at == size) break;
        const Utf8Step step = decode_utf8_step(bytes.substr(at));
        if (step.kind != Utf8Step::Kind::character) break;
        at += step.length;
    }
    return at;
}

}  // namespace

LineSplitter::LineSplitter(Emit emit)
    : emit_([emit = std::move(emit)](std::string_view line) { emit(std::string(line)); }) {}

LineSplitter::LineSplitter(EmitView emit, Views) : emit_(std::move(emit)) {}

LineSplitter LineSplitter::with_views(EmitView emit) { return LineSplitter(std::move(emit), Views{}); }

void LineSplitter::feed(std::string_view bytes) {
    if (!partial_character_.empty()) bytes.remove_prefix(complete_partial_character(bytes));
    if (cr_held_ && !bytes.empty()) {
        cr_held_ = false;
        if (bytes.front() == '\n') {
            // The CR of a CR LF ending.
            emit_pending();
            bytes.remove_prefix(1);
        } else {
            append_text("\r");
        }
    }

    while (!bytes.empty()) {
        const void* const lf = std::memchr(bytes.data(), '\n', bytes.size());
        if (lf == nullptr) {
            const bool ends_in_cr = bytes.back() == '\r';
            if (ends_in_cr) bytes.remove_suffix(1);
            append_bytes(bytes, !ends_in_cr);
            cr_held_ = ends_in_cr;
            return;
        }
        const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
        std::string_view line = bytes.substr(0, length);
        bytes.remove_prefix(length + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (pending_.empty() && line.size() <= MAX_LINE_BYTES && well_formed_prefix(line) == line.size()) {
            emit_(line);
            continue;
        }
        append_bytes(line, false);
        emit_pending();
    }
}

void LineSplitter::finish() {
    if (!partial_character_.empty()) {
        partial_character_.clear();
        append_text(REPLACEMENT_CHARACTER_UTF8);
    }
    if (cr_held_) {
        cr_held_ = false;
        append_text("\r");
    }
    // A piece is only emitted when more text follows, so an empty line here means no byte came.
    if (!pending_.empty()) emit_pending();
}

std::size_t LineSplitter::complete_partial_character(std::string_view bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        partial_character_ += bytes[taken];
        ++taken;
        const Utf8Step step = decode_utf8_step(partial_character_);
        if (step.kind == Utf8Step::Kind::truncated) continue;
        if (step.kind == Utf8Step::Kind::character) {
            append_text(partial_character_);
        } else {
            // The byte that broke the sequence is not part of the invalid subpart: it starts afresh.
            append_text(REPLACEMENT_CHARACTER_UTF8);
            --taken;
        }
        partial_character_.clear();
        break;
    }
    return taken;
}

void LineSplitter::append_bytes(std::string_view bytes, bool feed_ends_here) {
    while (!bytes.empty()) {
        const std::size_t valid = well_formed_prefix(bytes);
        append_text(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (bytes.empty()) return;
        const Utf8Step step = decode_utf8_step(bytes);
        if (step.kind == Utf8Step::Kind::truncated && feed_ends_here) {
            partial_character_.assign(bytes);
            return;
        }
        append_text(REPLACEMENT_CHARACTER_UTF8);
        bytes.remove_prefix(step.length);
    }
}

void LineSplitter::append_text(std::string_view text) {
    while (!text.empty()) {
        const std::size_t fits = utf8_boundary_at_most(text, MAX_LINE_BYTES - pending_.size());
        if (fits == 0) {
            emit_pending();
            continue;
        }
        pending_.append(text.substr(0, fits));
        text.remove_prefix(fits);
    }
}

void LineSplitter::emit_pending() {
    emit_(pending_);
    if (pending_.capacity() > KEPT_LINE_CAPACITY) {
        pending_ = std::string();
    } else {
        pending_.clear();
    }
}

}  // namespace marrowfen::hub
