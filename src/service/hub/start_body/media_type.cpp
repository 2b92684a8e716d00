/*
 * Splits a header value into a type and a subtype without copying, or rejects it as a whole.
 * parse_media_type checks the bytes, scans up to the slash and through the subtype, and hands
 * whatever starts at the first ";" to parameters_parse, which answers only yes or no. The returned
 * views point into the caller's text, which must outlive them.
 */
#include "service/hub/start_body/media_type.hpp"

#include <cstddef>

namespace marrowfen::hub {
namespace {

// The bytes a header value may hold at all: visible ASCII, space and tab.
bool is_header_value_byte(unsigned char byte) { return (byte >= 0x20 && byte <= 0x7e) || byte == '\t'; }

// Slash, semicolon, equals sign, space and double quote are not among these, which is what makes
// the token scans stop at them.
bool is_token_byte(unsigned char byte) {
    constexpr std::string_view SYMBOLS = "!#$%&'*+-.^_`|~";
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           SYMBOLS.find(static_cast<char>(byte)) != std::string_view::npos;
}

// Inside quotes anything visible goes but the quote; a backslash is an ordinary byte.
bool is_quoted_text_byte(unsigned char byte) { return byte > 31 && byte != 127; }

unsigned char byte_at(std::string_view text, std::size_t index) {
    return static_cast<unsigned char>(text[index]);
}

// Checks the parameters from the ";" at `at` on; their names and values are not kept.
bool parameters_parse(std::string_view value, std::size_t at) {
    const std::size_t size = value.size();
    while (at < size) {
        // Each round starts on a ";": the caller stopped at one, and the check that ends a round
        // lets nothing else through.
        ++at;  // the ";"
        while (at < size && value[at] == ' ') {
            ++at;
        }
        if (at == size) {
            return true;  // a ";" may close the value
        }
        const std::size_t name_start = at;
        while (at < size && is_token_byte(byte_at(value, at))) {
            ++at;
        }
        // No space may stand before the equals sign, so "; a =b" fails here.
        if (at == name_start || at == size || value[at] != '=') {
            return false;
        }
        ++at;
        if (at < size && value[at] == '"') {
            // The first quote met ends the text, even after a backslash. An empty text "" is
            // accepted, unlike an empty token below.
            for (++at; at < size && value[at] != '"'; ++at) {
                if (!is_quoted_text_byte(byte_at(value, at))) {
                    return false;
                }
            }
            if (at == size) {
                return false;
            }
            ++at;
            while (at < size && value[at] == ' ') {
                ++at;
            }
        } else {
            const std::size_t token_start = at;
            while (at < size && is_token_byte(byte_at(value, at))) {
                ++at;
            }
            if (at == token_start) {
                return false;
            }
        }
        // Spaces were passed over only after a quoted text, so a="b" ;c=d goes on while a=b ;c=d
        // fails here.
        if (at < size && value[at] != ';') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view value) {
    // This runs over the whole value first, so bytes above 0x7e are refused even inside quotes,
    // where is_quoted_text_byte alone would let some through.
    for (const char c : value) {
        if (!is_header_value_byte(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    std::size_t slash = 0;
    while (slash < value.size() && is_token_byte(byte_at(value, slash))) {
        ++slash;
    }
    if (slash == 0 || slash == value.size() || value[slash] != '/') {
        return std::nullopt;
    }
    const std::size_t subtype_start = slash + 1;
    std::size_t plus = std::string_view::npos;
    std::size_t at = subtype_start;
    for (; at < value.size(); ++at) {
        const unsigned char byte = byte_at(value, at);
        // A "+" or ";" directly after the slash gets no special meaning: the "+" is kept as an
        // ordinary token byte, the ";" fails the token check.
        if (byte == '+' && at > subtype_start) {
            plus = at;  // the last "+" starts the suffix
        } else if (byte == ';' && at > subtype_start) {
            break;
        } else if (!is_token_byte(byte)) {
            return std::nullopt;
        }
    }
    if (at < value.size() && !parameters_parse(value, at)) {
        return std::nullopt;
    }
    // For "a/b+c+d;x=y" the last plus is at 5 and the scan stops at 7, so the subtype is the 3
    // bytes from 2: "b+c".
    const std::size_t subtype_end = plus != std::string_view::npos ? plus : at;
    return MediaType{value.substr(0, slash), value.substr(subtype_start, subtype_end - subtype_start)};
}

}  // namespace marrowfen::hub
