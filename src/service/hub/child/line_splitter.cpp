#include "service/hub/child/line_splitter.hpp"

#include <utility>

#include "service/hub/platform/utf.hpp"

namespace marrowfen::hub {

LineSplitter::LineSplitter(Emit emit) : emit_(std::move(emit)) {}

void LineSplitter::feed(std::string_view bytes) {
    if (!partial_character_.empty()) bytes.remove_prefix(complete_partial_character(bytes));

    while (!bytes.empty()) {
        const char first = bytes.front();
        if (first == '\n') {
            cr_held_ = false;  // the CR of a CR LF ending
            emit_pending();
            bytes.remove_prefix(1);
            continue;
        }
        release_held_cr();
        if (first == '\r') {
            cr_held_ = true;
            bytes.remove_prefix(1);
            continue;
        }

        // The longest well-formed run up to the next CR or LF goes in at once.
        std::size_t run = 0;
        Utf8Step step{Utf8Step::Kind::character, 0, 0};
        while (run < bytes.size() && bytes[run] != '\n' && bytes[run] != '\r') {
            step = decode_utf8_step(bytes.substr(run));
            if (step.kind != Utf8Step::Kind::character) break;
            run += step.length;
        }
        append_text(bytes.substr(0, run));
        bytes.remove_prefix(run);
        if (bytes.empty() || step.kind == Utf8Step::Kind::character) continue;

        if (step.kind == Utf8Step::Kind::invalid) {
            append_text(REPLACEMENT_CHARACTER_UTF8);
            bytes.remove_prefix(step.length);
        } else {
            // Only the end of this feed can cut a character short; the next feed decides it.
            partial_character_.assign(bytes);
            bytes = {};
        }
    }
}

void LineSplitter::finish() {
    if (!partial_character_.empty()) {
        partial_character_.clear();
        append_text(REPLACEMENT_CHARACTER_UTF8);
    }
    release_held_cr();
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

void LineSplitter::release_held_cr() {
    if (!cr_held_) return;
    cr_held_ = false;
    append_text("\r");
}

void LineSplitter::emit_pending() {
    std::string line = std::move(pending_);
    pending_.clear();
    emit_(std::move(line));
}

}  // namespace marrowfen::hub
