/*
 * Pins down which Content-Type values the gate lets through and how a media type is cut into its
 * parts. Two tables of named values go through content_type_accepted, one expecting acceptance and
 * the other refusal; a failing row prints its name and value and does not stop the rows after it.
 * The last test calls parse_media_type directly, because a yes or no from the gate does not show
 * where the cuts fall.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "service/hub/start_body/media_type.hpp"
#include "service/hub/start_body/start_body.hpp"

namespace marrowfen::hub {
namespace {

// The value is a std::string and not a C string, so that a row can carry a NUL byte as part of its
// data.
struct GateCase {
    const char* name;
    std::string value;
};

// A missing header and an empty one differ: nullopt passes, while the row with "" in the refusing
// table does not.
TEST(ContentTypeGate, NoHeaderPasses) { EXPECT_TRUE(content_type_accepted(std::nullopt)); }

// Spaces appear here after a semicolon, inside quotes, and between a quoted value and the next
// semicolon. In the backslash row the value is x="a\" and its last quote must close the string;
// were the backslash an escape, the quote would stay open and the row would be refused.
TEST(ContentTypeGate, AcceptsApplicationJsonInAnyCaseWithAnyParameters) {
    const GateCase cases[] = {
        {"plain", "application/json"},
        {"capitals", "APPLICATION/JSON"},
        {"mixed case", "Application/Json"},
        {"charset", "application/json; charset=utf-8"},
        {"charset without space", "application/json;charset=UTF-8"},
        {"several spaces before the name", "application/json;   charset=utf-8"},
        {"several parameters", "application/json; charset=utf-8; q=1"},
        {"quoted value", "application/json; charset=\"utf-8\""},
        {"quoted value with space, semicolon and equals", "application/json; x=\"a b;c=d\""},
        {"empty quoted value", "application/json; x=\"\""},
        {"spaces after a quoted value", "application/json; x=\"a\"   ; y=b"},
        {"backslash is ordinary in quotes", "application/json; x=\"a\\\""},
        {"token symbols in names and values", "application/json; a!#$%&'*+-.^_`|~9=!#$%&'*+-.^_`|~9"},
        {"a closing semicolon", "application/json;"},
        {"a closing semicolon and spaces", "application/json;  "},
        // A structured suffix is no part of the subtype, whatever it is.
        {"json with a suffix", "application/json+zip"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(content_type_accepted(std::string_view(c.value))) << c.name << ": " << c.value;
    }
}

// Many rows are a small step from an accepted value, so the two tables mark the border together. A
// space after a token value is refused although one after a quoted value passes, and
// application/vnd.x+json is refused although application/json+zip passes, since the part before
// the suffix decides.
TEST(ContentTypeGate, RefusesOtherTypesAndMalformedValues) {
    const GateCase cases[] = {
        {"text", "text/plain"},
        {"json as text", "text/json"},
        {"structured suffix", "application/vnd.x+json"},
        {"suffix only", "application/+json"},
        {"wildcard", "*/*"},
        {"subtype wildcard", "application/*"},
        {"longer subtype", "application/jsonx"},
        {"shorter subtype", "application/jso"},
        {"no subtype", "application/"},
        {"no slash", "application"},
        {"no type", "/json"},
        {"empty", ""},
        {"form", "application/x-www-form-urlencoded"},
        {"space before the type", " application/json"},
        {"space before the slash", "application /json"},
        {"space after the slash", "application/ json"},
        {"space before the semicolon", "application/json ;charset=utf-8"},
        {"space at the end", "application/json "},
        {"tab at the end", "application/json\t"},
        {"tab before the name", "application/json;\tcharset=utf-8"},
        {"space before the equals", "application/json; charset =utf-8"},
        {"space after the equals", "application/json; charset= utf-8"},
        {"space after a token value", "application/json; charset=utf-8 "},
        {"name without value", "application/json; charset"},
        {"name and equals only", "application/json; charset="},
        {"empty value before the next", "application/json; charset=; q=1"},
        {"no name", "application/json; =utf-8"},
        {"unclosed quote", "application/json; charset=\"utf-8"},
        {"byte after a closing quote", "application/json; charset=\"utf-8\"x"},
        {"quote inside a token", "application/json; charset=utf\"8\""},
        {"two slashes", "application/json/x"},
        {"comma list", "application/json, text/plain"},
        {"tab inside quotes", "application/json; x=\"a\tb\""},
        {"DEL byte", "application/json\x7f"},
        {"NUL byte", std::string("application/json\0", 17)},
        {"control byte in quotes", "application/json; x=\"\x01\""},
        {"non-ASCII byte", "application/json; x=\"\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        // The view takes the string's full length. The NUL row is 17 bytes, the 16 of
        // application/json and the NUL; a view built from a char pointer would end at the NUL and
        // test the plain, accepted value instead.
        EXPECT_FALSE(content_type_accepted(std::string_view(c.value))) << c.name << ": " << c.value;
    }
}

TEST(ParseMediaType, SplitsTypeAndSubtypeWithoutSuffix) {
    const auto plain = parse_media_type("Text/Plain; a=b");
    ASSERT_TRUE(plain);
    // The split keeps the spelling of its input, so code that compares the parts must ignore case
    // itself.
    EXPECT_EQ(plain->type, "Text");
    EXPECT_EQ(plain->subtype, "Plain");

    // The last plus starts the suffix.
    const auto suffixed = parse_media_type("application/vnd.a+b+json;x=y");
    ASSERT_TRUE(suffixed);
    EXPECT_EQ(suffixed->type, "application");
    // Cutting vnd.a+b+json at its first plus would give vnd.a here.
    EXPECT_EQ(suffixed->subtype, "vnd.a+b");
}

}  // namespace
}  // namespace marrowfen::hub
