#pragma once

#include <cstdint>
#include <string>

#include "service/hub/start_body/json/cursor.hpp"

namespace marrowfen::hub {

// What a number in a document reads as, for an invalid-type message.
struct JsonNumber {
    enum class Kind { unsigned_integer, negative_integer, floating_point };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double floating_value = 0;
};

// Reads the number at the cursor, which is at "-" or a digit. A whole number that fits u64, or a
// negative one that fits i64, stays an integer; every other number (and -0) becomes the nearest
// double. The byte that ends the number is looked at but not consumed.
Result<JsonNumber, JsonFailure> read_json_number(JsonCursor& cursor);

// Passes over the number at the cursor as an ignored value: only its syntax is checked.
JsonStep skip_json_number(JsonCursor& cursor);

// "integer `5`" or "floating point `1.5`".
std::string describe_json_number(const JsonNumber& number);

// The shortest digits that read back as `value`, written out without an exponent: 1e23 gives
// "100000000000000000000000", 2.5e-7 gives "0.00000025", -0.0 gives "-0".
std::string format_plain_double(double value);

}  // namespace marrowfen::hub
