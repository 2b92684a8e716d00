#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace marrowfen::hub {

// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// UTF-8 to UTF-16. Invalid input sequences become U+FFFD (one per maximal invalid subpart).
std::u16string utf8_to_utf16(std::string_view utf8);

// UTF-16 to UTF-8; std::nullopt when the input holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view utf16);

// The input with each maximal invalid subpart replaced by U+FFFD (Unicode's recommended practice).
std::string sanitize_utf8(std::string_view bytes);

// Length of the longest prefix of `bytes` (at most `limit` bytes) that ends on a character
// boundary of well-formed UTF-8 text, so a cut there never splits a character.
std::size_t utf8_boundary_at_most(std::string_view bytes, std::size_t limit);

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view REPLACEMENT_CHARACTER_UTF8 = "\xEF\xBF\xBD";

// One decoding step at the start of a non-empty byte sequence, for callers that see a stream in
// chunks: `truncated` means every byte so far fits a well-formed sequence but the input ends first.
struct Utf8Step {
    enum class Kind { character, invalid, truncated };
    Kind kind;
    // Bytes taken: the whole character, the maximal invalid subpart, or the truncated prefix.
    std::size_t length;
    // The decoded character, for Kind::character only.
    char32_t code_point;
};
Utf8Step decode_utf8_step(std::string_view bytes);

}  // namespace marrowfen::hub
