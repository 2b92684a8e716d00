#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/platform/result.hpp"

namespace marrowfen::hub {

// A decode failure. `consumed` is how many bytes count as read when the failure's line and column
// are worked out: a byte the reader rejected counts, a byte it only looked at to end a number not.
struct JsonFailure {
    std::string message;
    std::size_t consumed = 0;
};

// The outcome of a step that yields nothing but may fail.
using JsonStep = Result<void, JsonFailure>;

// A forward-only position in a document. Every byte is looked at a bounded number of times.
class JsonCursor {
public:
    explicit JsonCursor(std::string_view document) : document_(document) {}

    bool at_end() const { return at_ == document_.size(); }
    std::size_t offset() const { return at_; }
    // The next byte; only when not at the end.
    unsigned char peek() const { return static_cast<unsigned char>(document_[at_]); }
    void advance(std::size_t count = 1) { at_ += count; }
    std::string_view rest() const { return document_.substr(at_); }
    std::string_view document() const { return document_; }

    // Consumes white space (space, tab, LF, CR); then the next byte, or nullopt at the end.
    std::optional<unsigned char> skip_whitespace();

    // A failure that counts what has been consumed.
    JsonFailure fail(std::string_view message) const { return {std::string(message), at_}; }
    // A failure that also counts the byte looked at next (there is none at the end).
    JsonFailure fail_at_next(std::string_view message) const {
        return {std::string(message), at_ < document_.size() ? at_ + 1 : at_};
    }

private:
    std::string_view document_;
    std::size_t at_ = 0;
};

// "<message> at line L column C": L counts LF-separated lines from 1, C is the number of consumed
// bytes on that line.
std::string describe_failure(std::string_view document, const JsonFailure& failure);

// The literals null, true and false: the bytes after the first, and how a message names one.
struct JsonLiteral {
    std::string_view rest;
    std::string_view described;
};

// The literal that starts with `first`, or null when none does.
const JsonLiteral* literal_starting_with(unsigned char first);

// After the first letter of true, false or null: the rest of the literal, e.g. "rue".
JsonStep read_literal_rest(JsonCursor& cursor, std::string_view rest);

// The colon after a member name, with the white space before it.
JsonStep read_member_colon(JsonCursor& cursor);

}  // namespace marrowfen::hub
