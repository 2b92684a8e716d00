// decode_start_json: maps a JSON document onto StartParams in one pass, with the decode messages
// and positions clients rely on.
#include <string>
#include <string_view>
#include <utility>

#include "service/hub/start_body/json/cursor.hpp"
#include "service/hub/start_body/json/messages.hpp"
#include "service/hub/start_body/json/number.hpp"
#include "service/hub/start_body/json/skip.hpp"
#include "service/hub/start_body/json/string.hpp"
#include "service/hub/start_body/start_body.hpp"

namespace marrowfen::hub {
namespace {

constexpr std::string_view EXPECTING_STRING = "a string";
constexpr std::string_view EXPECTING_RECORD = "struct StartParams";

// The comma between two items and the white space after it; the container's end right after the
// comma is a trailing comma. Leaves the cursor at the next item's first byte.
JsonStep read_comma_before_item(JsonCursor& cursor, unsigned char next, unsigned char closer,
                                std::string_view not_a_comma) {
    if (next != ',') {
        return cursor.fail_at_next(not_a_comma);
    }
    cursor.advance();
    const auto item = cursor.skip_whitespace();
    if (!item) {
        return cursor.fail_at_next(json_message::eof_value);
    }
    if (*item == closer) {
        return cursor.fail_at_next(json_message::trailing_comma);
    }
    return {};
}

// The value at the cursor has the wrong type. It is read to name it ("integer `5`", "null"), and
// the failure counts it as consumed; a container is named by its first byte, which stays unread.
// A syntax fault found on the way wins.
JsonFailure invalid_type(JsonCursor& cursor, unsigned char first, std::string_view expected) {
    std::string found;
    switch (first) {
        case 'n':
        case 't':
        case 'f': {
            const JsonLiteral& literal = *literal_starting_with(first);
            cursor.advance();
            if (auto step = read_literal_rest(cursor, literal.rest); !step) {
                return step.error();
            }
            found = literal.described;
            break;
        }
        case '"': {
            cursor.advance();
            std::string text;
            if (auto step = read_json_string(cursor, text); !step) {
                return step.error();
            }
            found = "string " + quote_for_message(text);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            if (first != '-' && (first < '0' || first > '9')) {
                return cursor.fail_at_next(json_message::expected_value);
            }
            auto number = read_json_number(cursor);
            if (!number) {
                return number.error();
            }
            found = describe_json_number(*number);
            break;
        }
    }
    return cursor.fail("invalid type: " + found + ", expected " + std::string(expected));
}

// The string value of a member or an element.
JsonStep read_string_value(JsonCursor& cursor, std::string& out) {
    const auto first = cursor.skip_whitespace();
    if (!first) {
        return cursor.fail_at_next(json_message::eof_value);
    }
    if (*first != '"') {
        return invalid_type(cursor, *first, EXPECTING_STRING);
    }
    cursor.advance();
    return read_json_string(cursor, out);
}

// {"path": ..., "arg": ..., others ignored}; the opening brace is consumed.
JsonStep read_object_form(JsonCursor& cursor, StartParams& params) {
    bool has_path = false;
    bool has_arg = false;
    bool first_member = true;
    std::string name;
    for (;;) {
        auto next = cursor.skip_whitespace();
        if (!next) {
            return cursor.fail_at_next(json_message::eof_object);
        }
        if (*next == '}') {
            break;
        }
        if (!first_member) {
            if (auto step =
                    read_comma_before_item(cursor, *next, '}', json_message::expected_object_comma_or_end);
                !step) {
                return step.error();
            }
            next = cursor.peek();
        }
        first_member = false;
        if (*next != '"') {
            return cursor.fail_at_next(json_message::key_must_be_string);
        }
        cursor.advance();
        if (auto step = read_json_string(cursor, name); !step) {
            return step.error();
        }
        // A repeated name fails at once, before its colon and value are looked at.
        std::string* field = nullptr;
        if (name == "path") {
            if (has_path) {
                return cursor.fail("duplicate field `path`");
            }
            field = &params.path;
            has_path = true;
        } else if (name == "arg") {
            if (has_arg) {
                return cursor.fail("duplicate field `arg`");
            }
            field = &params.arg;
            has_arg = true;
        }
        if (auto step = read_member_colon(cursor); !step) {
            return step.error();
        }
        if (auto step = field ? read_string_value(cursor, *field) : skip_json_value(cursor); !step) {
            return step.error();
        }
    }
    cursor.advance();
    if (!has_path) {
        return cursor.fail("missing field `path`");
    }
    if (!has_arg) {
        return cursor.fail("missing field `arg`");
    }
    return {};
}

// ["path", "arg"]; the opening bracket is consumed.
JsonStep read_array_form(JsonCursor& cursor, StartParams& params) {
    auto next = cursor.skip_whitespace();
    if (!next) {
        return cursor.fail_at_next(json_message::eof_list);
    }
    if (*next == ']') {
        cursor.advance();
        return cursor.fail("invalid length 0, expected struct StartParams with 2 elements");
    }
    if (auto step = read_string_value(cursor, params.path); !step) {
        return step.error();
    }
    next = cursor.skip_whitespace();
    if (!next) {
        return cursor.fail_at_next(json_message::eof_list);
    }
    if (*next == ']') {
        cursor.advance();
        return cursor.fail("invalid length 1, expected struct StartParams with 2 elements");
    }
    if (auto step = read_comma_before_item(cursor, *next, ']', json_message::expected_list_comma_or_end);
        !step) {
        return step.error();
    }
    if (auto step = read_string_value(cursor, params.arg); !step) {
        return step.error();
    }
    // Only the closing bracket may follow the second element.
    next = cursor.skip_whitespace();
    if (!next) {
        return cursor.fail_at_next(json_message::eof_list);
    }
    if (*next == ']') {
        cursor.advance();
        return {};
    }
    if (*next == ',') {
        cursor.advance();
        next = cursor.skip_whitespace();
        if (next && *next == ']') {
            return cursor.fail_at_next(json_message::trailing_comma);
        }
    }
    return cursor.fail_at_next(json_message::trailing_characters);
}

JsonStep read_document(JsonCursor& cursor, StartParams& params) {
    const auto first = cursor.skip_whitespace();
    if (!first) {
        return cursor.fail_at_next(json_message::eof_value);
    }
    JsonStep step;
    if (*first == '{') {
        cursor.advance();
        step = read_object_form(cursor, params);
    } else if (*first == '[') {
        cursor.advance();
        step = read_array_form(cursor, params);
    } else {
        step = invalid_type(cursor, *first, EXPECTING_RECORD);
    }
    if (step && cursor.skip_whitespace()) {
        step = cursor.fail_at_next(json_message::trailing_characters);
    }
    return step;
}

}  // namespace

Result<StartParams, std::string> decode_start_json(std::string_view body) {
    JsonCursor cursor(body);
    StartParams params;
    if (auto step = read_document(cursor, params); !step) {
        return {in_place_error, describe_failure(body, step.error())};
    }
    return params;
}

}  // namespace marrowfen::hub
