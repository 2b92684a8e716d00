#pragma once

#include <string>

namespace marrowfen::e2e {

// A JSON string literal of the text (only quotes and backslashes need escaping here).
inline std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Lower-case hex of the bytes, as the test child takes and reports them.
inline std::string hex(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0xF];
    }
    return out;
}

}  // namespace marrowfen::e2e
