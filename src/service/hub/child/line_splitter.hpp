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
    // Sees each line only during the call: a line that lies whole in one feed is handed over
    // straight from the fed bytes, so the splitter copies and allocates nothing for it.
    using EmitView = std::function<void(std::string_view line)>;

    explicit LineSplitter(Emit emit);
    static LineSplitter with_views(EmitView emit);

    // Feeds the next bytes read from the stream; emits every line they complete.
    void feed(std::string_view bytes);
    // The stream ended: emits the pending partial line, if any.
    void finish();

private:
    struct Views {};
    LineSplitter(EmitView emit, Views);

    // Takes bytes that complete (or refute) the character left open by the previous feed;
    // returns how many it took.
    std::size_t complete_partial_character(std::string_view bytes);
    // Appends bytes that hold no LF to the current line, replacing what is not UTF-8. When
    // `feed_ends_here`, a character cut short at their end is kept for the next feed to decide;
    // otherwise a CR or LF follows, which no character can continue.
    void append_bytes(std::string_view bytes, bool feed_ends_here);
    // Appends well-formed text, emitting a full piece first whenever the next character would not fit.
    void append_text(std::string_view text);
    void emit_pending();

    EmitView emit_;
    // The current line's text so far, already well-formed and never longer than MAX_LINE_BYTES.
    std::string pending_;
    // The leading bytes of a character that the last feed cut off (at most 3).
    std::string partial_character_;
    // The last feed ended in CR: it leaves the line only when LF follows, else it is text.
    bool cr_held_ = false;
};

}  // namespace marrowfen::hub
