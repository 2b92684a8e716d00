// libFuzzer target for the start body: the JSON decoder and the Content-Type gate. Beyond the
// sanitizers it checks that every failure text has the documented form and a position inside the
// body, and that every decoded record survives a round trip through both JSON forms.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/start_body/json/string.hpp"
#include "service/hub/start_body/media_type.hpp"
#include "service/hub/start_body/start_body.hpp"

namespace {

using marrowfen::hub::StartParams;

// The abort is what makes libFuzzer report the input. Since this never returns, code after a
// failed check may rely on the check having held. The detail needs an explicit length because a
// string_view has no terminating zero.
[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "start_body_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// substr shortens a count that runs past the end, so a text shorter than the prefix simply
// compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Expects the message with its position already removed. Fixed texts must match exactly; the
// "invalid type" family varies, so it is taken apart into what was found and what was expected.
bool is_known_message(std::string_view message) {
    static constexpr std::string_view fixed[] = {
        "EOF while parsing a value",
        "EOF while parsing an object",
        "EOF while parsing a list",
        "EOF while parsing a string",
        "expected value",
        "expected ident",
        "expected `:`",
        "expected `,` or `}`",
        "expected `,` or `]`",
        "key must be a string",
        "trailing comma",
        "trailing characters",
        "invalid number",
        "number out of range",
        "invalid escape",
        "invalid unicode code point",
        "unexpected end of hex escape",
        "lone leading surrogate in hex escape",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "missing field `path`",
        "missing field `arg`",
        "duplicate field `path`",
        "duplicate field `arg`",
        "invalid length 0, expected struct StartParams with 2 elements",
        "invalid length 1, expected struct StartParams with 2 elements",
    };
    for (const auto known : fixed) {
        if (message == known) {
            return true;
        }
    }
    if (!starts_with(message, "invalid type: ")) {
        return false;
    }
    // 14 is the length of "invalid type: ", and 19 and 29 below are those of the two endings. From
    // "invalid type: integer `1`, expected a string" there remains "integer `1`".
    std::string_view found = message.substr(14);
    if (ends_with(found, ", expected a string")) {
        found.remove_suffix(19);
    } else if (ends_with(found, ", expected struct StartParams")) {
        found.remove_suffix(29);
    } else {
        return false;
    }
    // The text between the quotes or backticks comes from the body and is not compared with it.
    return found == "null" || found == "boolean `true`" || found == "boolean `false`" ||
           found == "sequence" || found == "map" ||
           (starts_with(found, "integer `") && ends_with(found, "`")) ||
           (starts_with(found, "floating point `") && ends_with(found, "`")) ||
           (starts_with(found, "string \"") && ends_with(found, "\""));
}

// Reads the decimal number that ends `text`, removing it; false when there is none.
bool take_trailing_number(std::string_view& text, std::size_t& number) {
    std::size_t digits = 0;
    while (digits < text.size() && text[text.size() - 1 - digits] >= '0' &&
           text[text.size() - 1 - digits] <= '9') {
        ++digits;
    }
    // Nine digits stay below 10^9 and fit even a 32-bit size_t, so the sum below cannot overflow.
    // On refusal both arguments are left as they were.
    if (digits == 0 || digits > 9) {
        return false;
    }
    number = 0;
    for (const char c : text.substr(text.size() - digits)) {
        number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    text.remove_suffix(digits);
    return true;
}

// "<message> at line L column C" with L and C naming a point of the body.
void check_failure_text(std::string_view body, std::string_view text) {
    // The text is taken apart from its right end, because the message may quote body text that
    // itself contains digits or words like "line".
    std::string_view rest = text;
    std::size_t line = 0;
    std::size_t column = 0;
    // The number is removed first, so the word before it then ends the text; the 8 and 9 removed
    // below are the lengths of " column " and " at line ".
    if (!take_trailing_number(rest, column) || !ends_with(rest, " column ")) {
        fail("no column", text);
    }
    rest.remove_suffix(8);
    if (!take_trailing_number(rest, line) || !ends_with(rest, " at line ")) {
        fail("no line", text);
    }
    rest.remove_suffix(9);
    if (!is_known_message(rest)) {
        fail("unknown message", text);
    }
    if (line == 0) {
        fail("line 0", text);
    }
    std::size_t line_start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const std::size_t lf = body.find('\n', line_start);
        if (lf == std::string_view::npos) {
            fail("line beyond the body", text);
        }
        line_start = lf + 1;
    }
    // Columns count bytes. Column 0 and the end of the line are both allowed, but the stretch up
    // to the column may not cross an LF.
    if (line_start + column > body.size() ||
        body.substr(line_start, column).find('\n') != std::string_view::npos) {
        fail("column beyond the line", text);
    }
}

// Escapes only what JSON forbids raw in a string: quote, backslash and bytes below 0x20. Other
// bytes pass unchanged, so the result is valid only for UTF-8 text.
std::string json_string(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void expect_decodes_to(const std::string& body, const StartParams& expected) {
    auto again = marrowfen::hub::decode_start_json(body);
    // A failed decode becomes a null pointer, so it is reported the same way as a changed field.
    const StartParams* params = again ? &*again : nullptr;
    if (!params || params->path != expected.path || params->arg != expected.arg) {
        fail("round trip changed the record", body);
    }
}

void check_decode(std::string_view body) {
    auto decoded = marrowfen::hub::decode_start_json(body);
    if (!decoded) {
        check_failure_text(body, decoded.error());
        return;
    }
    const auto& params = *decoded;
    // Tested before the round trip, because json_string copies bytes from 0x80 up as they are.
    if (!marrowfen::hub::is_utf8(params.path) || !marrowfen::hub::is_utf8(params.arg)) {
        fail("decoded text is not UTF-8", body);
    }
    // The object form names arg before path, so a decoder that went by position instead of by key
    // would swap them. The array form below has no keys and depends on path coming first.
    expect_decodes_to("{\"arg\":" + json_string(params.arg) + ",\"path\":" + json_string(params.path) + "}",
                      params);
    expect_decodes_to("[" + json_string(params.path) + "," + json_string(params.arg) + "]", params);
}

void check_content_type(std::string_view value) {
    const bool accepted = marrowfen::hub::content_type_accepted(value);
    // Letter case never matters: not for the type, and a token stays a token.
    std::string upper(value);
    // Changes ASCII letters only and leaves other bytes alone, independent of the locale.
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (marrowfen::hub::content_type_accepted(std::string_view(upper)) != accepted) {
        fail("letter case changed the gate's answer", value);
    }
    const auto media_type = marrowfen::hub::parse_media_type(value);
    // A value that does not parse gives false here, so the gate must refuse it as well. Parameters
    // play no part in the comparison.
    if (accepted !=
        (media_type && marrowfen::hub::ascii_equal_ignoring_case(media_type->type, "application") &&
         marrowfen::hub::ascii_equal_ignoring_case(media_type->subtype, "json"))) {
        fail("gate and parser disagree", value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The view covers exactly the given bytes, which have no terminating zero and may contain
    // zeros.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_decode(input);
    // The same bytes serve as a field value too, but only up to 256 of them; longer inputs
    // exercise the decoder alone.
    if (size <= 256) {
        check_content_type(input);
    }
    return 0;
}
