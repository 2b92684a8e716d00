#include "service/hub/start_body/json/string.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include "service/hub/platform/utf.hpp"
#include "service/hub/start_body/json/messages.hpp"

namespace marrowfen::hub {
namespace {

constexpr std::uint64_t ONES = 0x0101010101010101u;
constexpr std::uint64_t HIGHS = 0x8080808080808080u;

std::uint64_t load_word(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Nonzero when some byte of `word` is zero (exact about presence, not about which byte).
std::uint64_t zero_byte_flags(std::uint64_t word) { return (word - ONES) & ~word & HIGHS; }

bool is_special_string_byte(unsigned char byte) { return byte == '"' || byte == '\\' || byte < 0x20; }

std::optional<unsigned> hex_value(unsigned char byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10u;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10u;
    return std::nullopt;
}

// The four hex digits after "\u". With fewer than four bytes left in the document the string
// counts as cut off at its end; otherwise the first byte that is no hex digit is rejected.
Result<unsigned, JsonFailure> read_hex_escape(JsonCursor& cursor) {
    if (cursor.rest().size() < 4) {
        cursor.advance(cursor.rest().size());
        return cursor.fail(json_message::eof_string);
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto digit = hex_value(cursor.peek());
        cursor.advance();
        if (!digit) {
            return cursor.fail(json_message::invalid_escape);
        }
        value = value * 16 + *digit;
    }
    return value;
}

bool is_leading_surrogate(unsigned unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_trailing_surrogate(unsigned unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// After "\u": one escape, or a surrogate pair written as two.
JsonStep read_unicode_escape(JsonCursor& cursor, std::string& out) {
    auto first = read_hex_escape(cursor);
    if (!first) {
        return first.error();
    }
    const unsigned leading = *first;
    if (is_trailing_surrogate(leading)) {
        return cursor.fail(json_message::lone_leading_surrogate);
    }
    if (!is_leading_surrogate(leading)) {
        append_utf8(out, leading);
        return {};
    }
    for (const unsigned char expected : {'\\', 'u'}) {
        if (cursor.at_end()) {
            return cursor.fail(json_message::eof_string);
        }
        const unsigned char byte = cursor.peek();
        cursor.advance();
        if (byte != expected) {
            return cursor.fail(json_message::unexpected_end_of_hex_escape);
        }
    }
    auto second = read_hex_escape(cursor);
    if (!second) {
        return second.error();
    }
    const unsigned trailing = *second;
    if (!is_trailing_surrogate(trailing)) {
        return cursor.fail(json_message::lone_leading_surrogate);
    }
    append_utf8(out, 0x10000 + ((leading - 0xd800) << 10) + (trailing - 0xdc00));
    return {};
}

// The byte that a one-letter escape such as \n stands for.
std::optional<char> simple_escape(unsigned char letter) {
    constexpr std::string_view LETTERS = "\"\\/bfnrt";
    constexpr std::string_view MEANINGS = "\"\\/\b\f\n\r\t";
    const std::size_t at = LETTERS.find(static_cast<char>(letter));
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return MEANINGS[at];
}

// After a backslash. `out` is null when the string is only passed over.
JsonStep read_escape(JsonCursor& cursor, std::string* out) {
    if (cursor.at_end()) {
        return cursor.fail(json_message::eof_string);
    }
    const unsigned char byte = cursor.peek();
    cursor.advance();
    if (byte == 'u') {
        if (out) {
            return read_unicode_escape(cursor, *out);
        }
        // Passed over, an escape needs its four digits but may be any code unit.
        auto skipped = read_hex_escape(cursor);
        if (!skipped) {
            return skipped.error();
        }
        return {};
    }
    const auto decoded = simple_escape(byte);
    if (!decoded) {
        return cursor.fail(json_message::invalid_escape);
    }
    if (out) {
        *out += *decoded;
    }
    return {};
}

// The one loop behind reading and passing over: `out` null means pass over.
JsonStep walk_string(JsonCursor& cursor, std::string* out) {
    for (;;) {
        const std::string_view rest = cursor.rest();
        const std::size_t run = plain_string_run(rest);
        if (out) {
            out->append(rest.data(), run);
        }
        cursor.advance(run);
        if (cursor.at_end()) {
            return cursor.fail(json_message::eof_string);
        }
        const unsigned char byte = cursor.peek();
        // A string that is only passed over looks at a control character without consuming it, so
        // its position is the byte before it; a decoded string counts the character itself.
        if (out == nullptr && byte < 0x20) {
            return cursor.fail(json_message::control_character);
        }
        cursor.advance();
        if (byte == '"') {
            if (out && !is_utf8(*out)) {
                return cursor.fail(json_message::invalid_code_point);
            }
            return {};
        }
        if (byte != '\\') {
            return cursor.fail(json_message::control_character);
        }
        if (auto step = read_escape(cursor, out); !step) {
            return step.error();
        }
    }
}

// Length of the well-formed UTF-8 character at the start of `bytes`, 0 when there is none.
std::size_t utf8_character_length(std::string_view bytes) {
    const Utf8Step step = decode_utf8_step(bytes);
    return step.kind == Utf8Step::Kind::character ? step.length : 0;
}

void append_escaped_code(std::string& out, unsigned code) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (code >> shift) & 0xf;
        if (digit != 0 || started || shift == 0) {
            out += DIGITS[digit];
            started = true;
        }
    }
    out += '}';
}

}  // namespace

std::size_t plain_string_run(std::string_view bytes) {
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        const std::uint64_t word = load_word(bytes.data() + at);
        const std::uint64_t special = zero_byte_flags(word ^ (ONES * '"')) |
                                      zero_byte_flags(word ^ (ONES * '\\')) |
                                      ((word - ONES * 0x20) & ~word & HIGHS);
        if (special != 0) {
            break;
        }
    }
    while (at < bytes.size() && !is_special_string_byte(static_cast<unsigned char>(bytes[at]))) {
        ++at;
    }
    return at;
}

bool is_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (at + 8 <= bytes.size() && (load_word(bytes.data() + at) & HIGHS) == 0) {
            at += 8;
            continue;
        }
        const std::size_t length = utf8_character_length(bytes.substr(at));
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

JsonStep read_json_string(JsonCursor& cursor, std::string& out) {
    out.clear();
    return walk_string(cursor, &out);
}

JsonStep skip_json_string(JsonCursor& cursor) { return walk_string(cursor, nullptr); }

std::string quote_for_message(std::string_view utf8) {
    std::string quoted = "\"";
    for (std::size_t at = 0; at < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[at]);
        switch (byte) {
            case '"':
                quoted += "\\\"";
                ++at;
                continue;
            case '\\':
                quoted += "\\\\";
                ++at;
                continue;
            case '\n':
                quoted += "\\n";
                ++at;
                continue;
            case '\r':
                quoted += "\\r";
                ++at;
                continue;
            case '\t':
                quoted += "\\t";
                ++at;
                continue;
            case '\0':
                quoted += "\\0";
                ++at;
                continue;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            append_escaped_code(quoted, byte);
            ++at;
        } else if (byte == 0xc2 && at + 1 < utf8.size() && static_cast<unsigned char>(utf8[at + 1]) < 0xa0) {
            // U+0080 to U+009F, the second set of control characters.
            append_escaped_code(quoted, static_cast<unsigned char>(utf8[at + 1]));
            at += 2;
        } else {
            quoted += utf8[at];
            ++at;
        }
    }
    quoted += '"';
    return quoted;
}

}  // namespace marrowfen::hub
