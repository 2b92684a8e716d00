#include "service/hub/start_body/json/number.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "service/hub/start_body/json/messages.hpp"

namespace marrowfen::hub {
namespace {

bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

// What the syntax pass learns about a number on its way through.
struct NumberShape {
    std::size_t start = 0;
    std::size_t end = 0;
    bool negative = false;
    bool whole = true;  // no fraction, no exponent
    bool mantissa_zero = true;
    // Decimal magnitude of the first nonzero mantissa digit, before the exponent is applied.
    std::int64_t leading_magnitude = 0;
    bool exponent_negative = false;
    std::int64_t exponent = 0;  // saturated far beyond any double's range
    // Where the exponent outgrew a 32-bit value; a positive one of a nonzero mantissa is out of
    // range from there on.
    std::size_t exponent_overflow_end = 0;
};

constexpr std::int64_t EXPONENT_SATURATION = std::int64_t{1} << 40;
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// Consumes the digits after the decimal point; returns how many there were.
std::size_t consume_fraction(JsonCursor& cursor, NumberShape& shape) {
    std::size_t count = 0;
    while (!cursor.at_end() && is_digit(cursor.peek())) {
        if (shape.mantissa_zero && cursor.peek() != '0') {
            shape.mantissa_zero = false;
            shape.leading_magnitude = -1 - static_cast<std::int64_t>(count);
        }
        cursor.advance();
        ++count;
    }
    return count;
}

// The syntax pass. `eof_message` is what the end of the input inside the number fails with: a
// value that is decoded calls it the end of a value, an ignored one an invalid number.
Result<NumberShape, JsonFailure> scan_number(JsonCursor& cursor, std::string_view eof_message) {
    NumberShape shape;
    shape.start = cursor.offset();
    if (cursor.peek() == '-') {
        shape.negative = true;
        cursor.advance();
    }
    if (cursor.at_end()) {
        return cursor.fail(eof_message);
    }
    // The integer part; a leading zero stands alone.
    const std::size_t integer_start = cursor.offset();
    const unsigned char first = cursor.peek();
    cursor.advance();
    if (first == '0') {
        if (!cursor.at_end() && is_digit(cursor.peek())) {
            return cursor.fail_at_next(json_message::invalid_number);
        }
    } else if (is_digit(first)) {
        while (!cursor.at_end() && is_digit(cursor.peek())) {
            cursor.advance();
        }
    } else {
        return cursor.fail(json_message::invalid_number);
    }
    {
        const std::string_view integer =
            cursor.document().substr(integer_start, cursor.offset() - integer_start);
        const std::size_t nonzero = integer.find_first_not_of('0');
        if (nonzero != std::string_view::npos) {
            shape.mantissa_zero = false;
            shape.leading_magnitude = static_cast<std::int64_t>(integer.size() - nonzero) - 1;
        }
    }
    if (!cursor.at_end() && cursor.peek() == '.') {
        shape.whole = false;
        cursor.advance();
        if (consume_fraction(cursor, shape) == 0) {
            return cursor.fail_at_next(cursor.at_end() ? eof_message : json_message::invalid_number);
        }
    }
    if (!cursor.at_end() && (cursor.peek() == 'e' || cursor.peek() == 'E')) {
        shape.whole = false;
        cursor.advance();
        if (!cursor.at_end() && (cursor.peek() == '+' || cursor.peek() == '-')) {
            shape.exponent_negative = cursor.peek() == '-';
            cursor.advance();
        }
        if (cursor.at_end()) {
            return cursor.fail(eof_message);
        }
        const unsigned char lead = cursor.peek();
        cursor.advance();
        if (!is_digit(lead)) {
            return cursor.fail(json_message::invalid_number);
        }
        std::int64_t exponent = lead - '0';
        while (!cursor.at_end() && is_digit(cursor.peek())) {
            const std::int64_t digit = cursor.peek() - '0';
            cursor.advance();
            if (exponent <= EXPONENT_SATURATION) {
                exponent = exponent * 10 + digit;
            }
            if (shape.exponent_overflow_end == 0 && exponent > I32_MAX) {
                shape.exponent_overflow_end = cursor.offset();
            }
        }
        shape.exponent = shape.exponent_negative ? -exponent : exponent;
    }
    shape.end = cursor.offset();
    return shape;
}

// The number as the nearest double; nullopt when its magnitude is beyond the largest double.
std::optional<double> nearest_double(std::string_view text, const NumberShape& shape) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc{}) {
        return value;
    }
    // Out of range either way: too large when its first digit stands left of the decimal point
    // once the exponent is applied, too small (so zero) otherwise.
    if (!shape.mantissa_zero && shape.leading_magnitude + shape.exponent > 0) {
        return std::nullopt;
    }
    return shape.negative ? -0.0 : 0.0;
}

}  // namespace

Result<JsonNumber, JsonFailure> read_json_number(JsonCursor& cursor) {
    auto scanned = scan_number(cursor, json_message::eof_value);
    if (!scanned) {
        return scanned.error();
    }
    const NumberShape& shape = *scanned;
    const std::string_view text = cursor.document().substr(shape.start, shape.end - shape.start);
    JsonNumber number;
    if (shape.whole && !shape.negative) {
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), number.unsigned_value);
        if (error == std::errc{}) {
            number.kind = JsonNumber::Kind::unsigned_integer;
            return number;
        }
    } else if (shape.whole && !shape.mantissa_zero) {
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), number.negative_value);
        if (error == std::errc{}) {
            number.kind = JsonNumber::Kind::negative_integer;
            return number;
        }
    }
    if (shape.exponent_overflow_end != 0 && !shape.mantissa_zero && !shape.exponent_negative) {
        return JsonFailure{std::string(json_message::number_out_of_range), shape.exponent_overflow_end};
    }
    const auto value = nearest_double(text, shape);
    if (!value) {
        return JsonFailure{std::string(json_message::number_out_of_range), shape.end};
    }
    number.kind = JsonNumber::Kind::floating_point;
    number.floating_value = *value;
    return number;
}

JsonStep skip_json_number(JsonCursor& cursor) {
    auto scanned = scan_number(cursor, json_message::invalid_number);
    if (!scanned) {
        return scanned.error();
    }
    return {};
}

std::string describe_json_number(const JsonNumber& number) {
    switch (number.kind) {
        case JsonNumber::Kind::unsigned_integer:
            return "integer `" + std::to_string(number.unsigned_value) + "`";
        case JsonNumber::Kind::negative_integer:
            return "integer `" + std::to_string(number.negative_value) + "`";
        case JsonNumber::Kind::floating_point:
            break;
    }
    return "floating point `" + format_plain_double(number.floating_value) + "`";
}

std::string format_plain_double(double value) {
    // Shortest round-trip digits in scientific form, e.g. "-2.5e-07", then the point moved.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(0, e)) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    std::string plain = scientific.front() == '-' ? "-" : "";
    const auto digit_count = static_cast<int>(digits.size());
    if (exponent < 0) {
        plain += "0.";
        plain.append(static_cast<std::size_t>(-exponent - 1), '0');
        plain += digits;
    } else if (exponent >= digit_count - 1) {
        plain += digits;
        plain.append(static_cast<std::size_t>(exponent - (digit_count - 1)), '0');
    } else {
        const auto point = static_cast<std::size_t>(exponent + 1);
        plain += digits.substr(0, point);
        plain += '.';
        plain += digits.substr(point);
    }
    return plain;
}

}  // namespace marrowfen::hub
