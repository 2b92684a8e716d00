/*
 * Converts text between UTF-8 and UTF-16, repairs broken UTF-8 and finds places to cut it. Both
 * readers of UTF-8 loop over decode_utf8_step, which judges one sequence at a time and says how
 * many bytes to drop, so they agree on what counts as one fault. Broken UTF-8 is replaced and
 * reading goes on, while broken UTF-16 makes the whole conversion fail. No state is kept between
 * calls.
 */
#include "service/hub/platform/utf.hpp"

namespace marrowfen::hub {

namespace {

constexpr char16_t REPLACEMENT_CHARACTER = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out += static_cast<char16_t>(code_point);
    } else {
        // The 20 bits left after the subtraction are split in two halves. U+1F600 gives offset
        // 0xF600, whose upper half 0x3D makes 0xD83D and whose lower half 0x200 makes 0xDE00.
        const char32_t offset = code_point - 0x10000;
        out += static_cast<char16_t>(0xD800 | (offset >> 10));
        out += static_cast<char16_t>(0xDC00 | (offset & 0x3FF));
    }
}

}  // namespace

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        // Six bits go into each trailing byte, the rest into the lead: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The input must not be empty, since the first byte is read unchecked; the loops below test for
// that before each call.
Utf8Step decode_utf8_step(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80) return {Utf8Step::Kind::character, 1, lead};

    // Well-formed sequences as Unicode's table of them has it: the second byte's range depends on
    // the lead, which is what rules out overlongs, surrogates and values above U+10FFFF.
    std::size_t trailing = 0;
    char32_t code_point = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        code_point = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        code_point = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence and is
        // dropped alone.
        return {Utf8Step::Kind::invalid, 1, 0};
    }

    for (std::size_t i = 1; i <= trailing; ++i) {
        // The input ended inside the sequence: E2 82 alone gives truncated with length 2.
        if (i == bytes.size()) return {Utf8Step::Kind::truncated, i, 0};
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // The offending byte is not counted, so it is decoded afresh as a possible lead: E2 41
        // yields one fault of length 1, then the letter A.
        if (byte < low || byte > high) return {Utf8Step::Kind::invalid, i, 0};
        // Only the second byte has a narrowed range; later ones take the full 80 to BF.
        low = 0x80;
        high = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3Fu);
    }
    return {Utf8Step::Kind::character, trailing + 1, code_point};
}

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input, as no step appends more units than it takes bytes.
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        const Utf8Step step = decode_utf8_step(utf8);
        if (step.kind == Utf8Step::Kind::character) {
            append_utf16(out, step.code_point);
        } else {
            out += REPLACEMENT_CHARACTER;
        }
        // The length is at least 1 for every kind, so the loop always moves on.
        utf8.remove_prefix(step.length);
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(out, unit);
            continue;
        }
        const bool high_surrogate = unit <= 0xDBFF;
        // A low surrogate may not come first, and a high one needs a unit after it.
        if (!high_surrogate || i + 1 == utf16.size()) return std::nullopt;
        const char16_t next = utf16[i + 1];
        if (next < 0xDC00 || next > 0xDFFF) return std::nullopt;
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                             (static_cast<char32_t>(next) - 0xDC00));
        // The low surrogate was used up with its partner.
        ++i;
    }
    return out;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // Copy each valid run at once; only the invalid parts are rewritten.
        std::size_t valid = 0;
        Utf8Step step{Utf8Step::Kind::character, 0, 0};
        while (valid < bytes.size()) {
            step = decode_utf8_step(bytes.substr(valid));
            if (step.kind != Utf8Step::Kind::character) break;
            valid += step.length;
        }
        out.append(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        // Past this point the inner loop stopped at a fault, so step holds that fault and its
        // length.
        if (bytes.empty()) break;
        out.append(REPLACEMENT_CHARACTER_UTF8);
        bytes.remove_prefix(step.length);
    }
    return out;
}

std::size_t utf8_boundary_at_most(std::string_view bytes, std::size_t limit) {
    if (limit >= bytes.size()) return bytes.size();
    // In well-formed text a character has at most three continuation bytes.
    std::size_t cut = limit;
    while (cut > 0 && limit - cut < 3 && is_continuation(static_cast<unsigned char>(bytes[cut]))) --cut;
    // Still on a continuation byte after three steps back means the text is not well-formed there,
    // and the cut stays at the limit. For 61 E2 82 AC with limit 3 the search stops at E2 and
    // returns 1.
    return is_continuation(static_cast<unsigned char>(bytes[cut])) ? limit : cut;
}

}  // namespace marrowfen::hub
