/*
 * Holds the parts of JSON reading that the value readers share: skipping white space, matching the
 * rest of a literal, taking a member's colon, and turning a failure into text with its position.
 * The readers move one cursor forward and stop at the first fault; line and column are worked out
 * only then, from the count of consumed bytes.
 */
#include "service/hub/start_body/json/cursor.hpp"

#include <algorithm>

#include "service/hub/start_body/json/messages.hpp"

namespace marrowfen::hub {

// The byte returned stays unread, so callers can look at it before they advance.
std::optional<unsigned char> JsonCursor::skip_whitespace() {
    while (at_ < document_.size()) {
        const auto byte = static_cast<unsigned char>(document_[at_]);
        if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') {
            return byte;
        }
        ++at_;
    }
    return std::nullopt;
}

std::string describe_failure(std::string_view document, const JsonFailure& failure) {
    const std::string_view read = document.substr(0, std::min(failure.consumed, document.size()));
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t last_lf = read.rfind('\n');
    const std::size_t column = last_lf == std::string_view::npos ? read.size() : read.size() - last_lf - 1;
    std::string text = failure.message;
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(column);
    return text;
}

// Null for any other byte, so callers that dereference the result must have checked the byte
// first.
const JsonLiteral* literal_starting_with(unsigned char first) {
    static constexpr JsonLiteral NULL_LITERAL{"ull", "null"};
    static constexpr JsonLiteral TRUE_LITERAL{"rue", "boolean `true`"};
    static constexpr JsonLiteral FALSE_LITERAL{"alse", "boolean `false`"};
    switch (first) {
        case 'n':
            return &NULL_LITERAL;
        case 't':
            return &TRUE_LITERAL;
        case 'f':
            return &FALSE_LITERAL;
        default:
            return nullptr;
    }
}

// The literal's first letter must already be consumed.
JsonStep read_literal_rest(JsonCursor& cursor, std::string_view rest) {
    for (const char expected : rest) {
        if (cursor.at_end()) {
            return cursor.fail(json_message::eof_value);
        }
        const unsigned char byte = cursor.peek();
        // Advancing before the comparison leaves the cursor past a mismatched byte when the
        // failure is made.
        cursor.advance();
        if (byte != static_cast<unsigned char>(expected)) {
            return cursor.fail(json_message::expected_ident);
        }
    }
    return {};
}

JsonStep read_member_colon(JsonCursor& cursor) {
    const auto next = cursor.skip_whitespace();
    if (!next) {
        return cursor.fail_at_next(json_message::eof_object);
    }
    if (*next != ':') {
        return cursor.fail_at_next(json_message::expected_colon);
    }
    cursor.advance();
    return {};
}

}  // namespace marrowfen::hub
