/*
 * Moves the cursor past one JSON value and keeps nothing of it, so the only result is success or
 * the first failure. skip_json_value drives a loop over two pieces of state: where the pass
 * stands, and the stack of open containers. Scalars and member names go to the helpers, which
 * share the same cursor and leave it just after what they read. A failure from a helper is passed
 * on unchanged.
 */
#include "service/hub/start_body/json/skip.hpp"

#include <string>

#include "service/hub/start_body/json/messages.hpp"
#include "service/hub/start_body/json/number.hpp"
#include "service/hub/start_body/json/string.hpp"

namespace marrowfen::hub {
namespace {

// Where the pass stands after a step.
enum class Next { value, after_value, after_open };

// The innermost open container decides which message the end of the input gets.
std::string_view eof_inside(char container) {
    return container == '[' ? json_message::eof_list : json_message::eof_object;
}

// A member name and its colon, inside an object that is passed over.
JsonStep skip_name_and_colon(JsonCursor& cursor) {
    auto next = cursor.skip_whitespace();
    if (!next) {
        return cursor.fail_at_next(json_message::eof_object);
    }
    // A "}" after a comma ends up here too, so {"a":1,} fails as a key that is no string.
    if (*next != '"') {
        return cursor.fail_at_next(json_message::key_must_be_string);
    }
    cursor.advance();
    if (auto step = skip_json_string(cursor); !step) {
        return step.error();
    }
    return read_member_colon(cursor);
}

// One value that is no container. `first` is its first byte, not yet consumed.
JsonStep skip_scalar(JsonCursor& cursor, unsigned char first) {
    if (const JsonLiteral* literal = literal_starting_with(first)) {
        cursor.advance();
        return read_literal_rest(cursor, literal->rest);
    }
    if (first == '"') {
        cursor.advance();
        return skip_json_string(cursor);
    }
    // The first byte stays unconsumed, unlike in the branches above, because the number scan reads
    // the sign or leading digit itself.
    if (first == '-' || (first >= '0' && first <= '9')) {
        return skip_json_number(cursor);
    }
    return cursor.fail_at_next(json_message::expected_value);
}

}  // namespace

JsonStep skip_json_value(JsonCursor& cursor) {
    std::string open;  // the enclosing containers, innermost last: '[' or '{'
    Next next = Next::value;
    for (;;) {
        if (next == Next::value) {
            const auto first = cursor.skip_whitespace();
            if (!first) {
                return cursor.fail_at_next(json_message::eof_value);
            }
            if (*first == '[' || *first == '{') {
                cursor.advance();
                open += static_cast<char>(*first);
                next = Next::after_open;
                continue;
            }
            if (auto step = skip_scalar(cursor, *first); !step) {
                return step.error();
            }
            next = Next::after_value;
            continue;
        }
        // Nothing is open, so the value just passed was the outermost one. Bytes after it, even
        // white space, are left to the caller.
        if (open.empty()) {
            return {};
        }
        const char container = open.back();
        const char close = container == '[' ? ']' : '}';
        const auto byte = cursor.skip_whitespace();
        if (!byte) {
            return cursor.fail_at_next(eof_inside(container));
        }
        // This also closes an empty container, straight after its opening byte. After a comma the
        // state is Next::value instead, so [1,] reaches skip_scalar with "]" and fails there.
        if (*byte == static_cast<unsigned char>(close)) {
            cursor.advance();
            open.pop_back();
            next = Next::after_value;
            continue;
        }
        // Right after an opening byte no comma is due: the byte seen already belongs to the first
        // element or name and must stay unconsumed.
        if (next == Next::after_value) {
            if (*byte != ',') {
                return cursor.fail_at_next(container == '[' ? json_message::expected_list_comma_or_end
                                                            : json_message::expected_object_comma_or_end);
            }
            cursor.advance();
        }
        // A new element or member follows: after a comma, or first in a container just opened.
        if (container == '{') {
            if (auto step = skip_name_and_colon(cursor); !step) {
                return step.error();
            }
        }
        next = Next::value;
    }
}

}  // namespace marrowfen::hub
