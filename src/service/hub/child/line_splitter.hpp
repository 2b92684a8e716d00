#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace marrowfen::hub {

// Turns a byte stream into log lines, the rule the output reader applies to a child's standard
// error: a line ends at LF, which is removed together with one CR directly before it; the last
// line is emitted at the end of the stream even without LF (an empty remainder emits nothing);
// invalid UTF-8 becomes U+FFFD; a line longer than MAX_LINE_BYTES is emitted in pieces of at most
// MAX_LINE_BYTES bytes, each cut at a character boundary, so memory per line stays bounded.
class LineSplitter {
public:
    static constexpr std::size_t MAX_LINE_BYTES = 65536;
    using Emit = std::function<void(std::string line)>;

    explicit LineSplitter(Emit emit);

    // Feeds the next bytes read from the stream; emits every line they complete.
    void feed(std::string_view bytes);
    // The stream ended: emits the pending partial line, if any.
    void finish();

private:
    // Takes bytes that complete (or refute) the character left open by the previous feed;
    // returns how many it took.
    std::size_t complete_partial_character(std::string_view bytes);
    // Appends well-formed text, emitting a full piece first whenever the next character would not fit.
    void append_text(std::string_view text);
    // A CR only leaves the line when LF follows; anything else makes it ordinary text.
    void release_held_cr();
    void emit_pending();

    Emit emit_;
    // The current line's text so far, already well-formed and never longer than MAX_LINE_BYTES.
    std::string pending_;
    // The leading bytes of a character that the last feed cut off (at most 3).
    std::string partial_character_;
    bool cr_held_ = false;
};

}  // namespace marrowfen::hub
