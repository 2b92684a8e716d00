#include "service/hub/start_body/start_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/start_body/json/number.hpp"

namespace marrowfen::hub {
namespace {

// The decode message, or "decoded: <path>|<arg>" when the body decodes.
std::string outcome(std::string_view body) {
    auto decoded = decode_start_json(body);
    if (!decoded) {
        return decoded.error();
    }
    const auto& params = *decoded;
    return "decoded: " + params.path + "|" + params.arg;
}

struct Case {
    const char* name;
    std::string body;
    std::string expected;
};

void expect_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.body), c.expected) << c.name << ": " << c.body;
    }
}

TEST(StartBodyDecode, AcceptedForms) {
    expect_all({
        {"object", R"({"path":"p","arg":"a"})", "decoded: p|a"},
        {"object, other order", R"({"arg":"a","path":"p"})", "decoded: p|a"},
        {"array", R"(["p","a"])", "decoded: p|a"},
        {"empty arg", R"({"path":"p","arg":""})", "decoded: p|"},
        {"empty both in array", R"(["",""])", "decoded: |"},
        {"ignored member of any depth", R"({"path":"p","arg":"a","x":[1,{"y":null}]})", "decoded: p|a"},
        {"ignored members of every kind",
         R"({"n":null,"t":true,"f":false,"i":-12,"d":1.5e-3,"s":"\u0041\n","o":{},"a":[],"path":"p","arg":"a"})",
         "decoded: p|a"},
        {"white space everywhere", " \t\r\n{ \"path\" :\n\"p\" ,\r\n \"arg\"\t: \"a\" } \n", "decoded: p|a"},
        {"array with white space", "[ \"p\" , \"a\" ]\n", "decoded: p|a"},
        {"spaces kept in values", R"({"path":"C:\\Program Files\\x.exe","arg":"a b"})",
         "decoded: C:\\Program Files\\x.exe|a b"},
        {"name written with escapes is still path", R"({"p\u0061th":"p","\u0061rg":"a"})", "decoded: p|a"},
        {"raw UTF-8 of every length", "{\"path\":\"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"arg\":\"\"}",
         "decoded: \x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80|"},
        // Ignored values are checked for syntax only: no UTF-8 or surrogate checks.
        {"ignored string with lone surrogate", R"({"x":"\uD800","path":"p","arg":"a"})", "decoded: p|a"},
        {"ignored string with invalid UTF-8", "{\"x\":\"\xff\xfe\",\"path\":\"p\",\"arg\":\"a\"}",
         "decoded: p|a"},
        {"ignored nested name with invalid UTF-8", "{\"x\":{\"\xc0\":1},\"path\":\"p\",\"arg\":\"a\"}",
         "decoded: p|a"},
        {"ignored numbers beyond any double",
         R"({"x":1e999999,"y":-123456789012345678901234567890,"path":"p","arg":"a"})", "decoded: p|a"},
    });
}

TEST(StartBodyDecode, EscapesAreDecoded) {
    auto decoded = decode_start_json(R"(["\"\\\/\b\f\n\r\t","\u0000\u00e9\u20AC\uD83D\uDE00"])");
    ASSERT_TRUE(decoded.has_value());
    const auto& params = *decoded;
    EXPECT_EQ(params.path, "\"\\/\b\f\n\r\t");
    EXPECT_EQ(params.arg, std::string("\0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10));
}

// Positions: lines split at LF only; the column counts the consumed bytes of the line.
TEST(StartBodyDecode, PositionsFollowConsumedBytes) {
    expect_all({
        {"empty body", "", "EOF while parsing a value at line 1 column 0"},
        {"one space", " ", "EOF while parsing a value at line 1 column 1"},
        {"LF tab space CR", "\n\t \r", "EOF while parsing a value at line 2 column 3"},
        {"LF ends the line, CR does not", "{\"path\":\"x\",\r\n\"arg\":5}",
         "invalid type: integer `5`, expected a string at line 2 column 7"},
        {"column 0 right after LF", "{\"path\":\"x\",\n", "EOF while parsing a value at line 2 column 0"},
        {"LF inside an ignored string is looked at, not consumed", "{\"x\":\"a\nb\",\"path\":5}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"LF inside a decoded string counts", "{\"path\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"multi-byte characters count bytes", "{\"x\":\"\xc3\xa9\xc3\xa9\",\"path\":5}",
         "invalid type: integer `5`, expected a string at line 1 column 20"},
        {"rejected byte is counted", R"({"path":"x","arg":"a","z":tru})",
         "expected ident at line 1 column 30"},
        {"byte ending a number is not", R"({"path":5,"arg":"a"})",
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        {"byte order mark is no white space", "\xef\xbb\xbf{}", "expected value at line 1 column 1"},
    });
}

TEST(StartBodyDecode, ObjectFormFailures) {
    expect_all({
        {"missing both reports path", "{}", "missing field `path` at line 1 column 2"},
        {"missing arg", R"({"path":"p"})", "missing field `arg` at line 1 column 12"},
        {"missing path", R"({"arg":"a"} )", "missing field `path` at line 1 column 11"},
        {"names compare with case", R"({"Path":"p","arg":"a"})", "missing field `path` at line 1 column 22"},
        {"duplicate path", R"({"path":"p","arg":"a","path":"q"})",
         "duplicate field `path` at line 1 column 28"},
        {"duplicate arg", R"({"arg":"a","path":"p","arg":"b"})", "duplicate field `arg` at line 1 column 27"},
        // The repeated name fails before its colon and value are looked at.
        {"duplicate before a bad value", R"({"path":"p","path":5})",
         "duplicate field `path` at line 1 column 18"},
        {"duplicate before the end", R"({"path":"p","path")", "duplicate field `path` at line 1 column 18"},
        {"duplicate spelt with escapes", R"({"path":"p","\u0070ath":"q"})",
         "duplicate field `path` at line 1 column 23"},
        {"trailing comma", R"({"path":"x","arg":"a" , })", "trailing comma at line 1 column 25"},
        {"missing comma", R"({"path":"x" "arg":"a"})", "expected `,` or `}` at line 1 column 13"},
        {"name not a string", R"({path:"x"})", "key must be a string at line 1 column 2"},
        {"comma first", R"({,"path":"x"})", "key must be a string at line 1 column 2"},
        {"name after comma not a string", R"({"path":"x",1:2})", "key must be a string at line 1 column 13"},
        {"missing colon", R"({"path" "x"})", "expected `:` at line 1 column 9"},
        {"EOF after brace", "{", "EOF while parsing an object at line 1 column 1"},
        {"EOF after name", R"({"path")", "EOF while parsing an object at line 1 column 7"},
        {"EOF after colon", R"({"path":)", "EOF while parsing a value at line 1 column 8"},
        {"EOF after value", R"({"path":"p")", "EOF while parsing an object at line 1 column 11"},
        {"EOF after comma", R"({"path":"p",)", "EOF while parsing a value at line 1 column 12"},
        {"EOF in name", R"({"pa)", "EOF while parsing a string at line 1 column 4"},
        {"EOF in value", R"({"path":"p)", "EOF while parsing a string at line 1 column 10"},
        {"trailing characters", R"({"path":"p","arg":"a"} x)", "trailing characters at line 1 column 24"},
        {"second document", R"({"path":"p","arg":"a"}{})", "trailing characters at line 1 column 23"},
    });
}

TEST(StartBodyDecode, ArrayFormFailures) {
    expect_all({
        {"no element", "[]",
         "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
        {"no element, spaced", "[ ]",
         "invalid length 0, expected struct StartParams with 2 elements at line 1 column 3"},
        {"one element", R"(["p"])",
         "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
        {"three elements", R"(["p","a","b"])", "trailing characters at line 1 column 10"},
        {"trailing comma after one", R"(["p",])", "trailing comma at line 1 column 6"},
        {"trailing comma after two", R"(["p","a",])", "trailing comma at line 1 column 10"},
        {"trailing comma after two, spaced", R"(["p","a" , ])", "trailing comma at line 1 column 12"},
        {"missing comma", R"(["x" "y"])", "expected `,` or `]` at line 1 column 6"},
        {"other byte after two", R"(["p","a"})", "trailing characters at line 1 column 9"},
        {"comma first", "[,", "expected value at line 1 column 2"},
        {"EOF after bracket", "[", "EOF while parsing a list at line 1 column 1"},
        {"EOF after one", R"(["p")", "EOF while parsing a list at line 1 column 4"},
        {"EOF after first comma", R"(["p",)", "EOF while parsing a value at line 1 column 5"},
        {"EOF after two", R"(["p","a")", "EOF while parsing a list at line 1 column 8"},
        {"EOF after second comma", R"(["p","a",)", "trailing characters at line 1 column 9"},
        {"element not a string", R"(["p",5])",
         "invalid type: integer `5`, expected a string at line 1 column 6"},
        {"trailing characters", R"(["p","a"]])", "trailing characters at line 1 column 10"},
    });
}

// What an invalid-type message names, for a member value and for the whole document.
TEST(StartBodyDecode, InvalidTypeNamesWhatWasFound) {
    expect_all({
        {"null", R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
        {"true", R"({"path":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {"false", R"({"arg":false})", "invalid type: boolean `false`, expected a string at line 1 column 12"},
        // A container is named by its first byte, which is not consumed.
        {"sequence", R"({"path":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {"map", R"({"path": {}})", "invalid type: map, expected a string at line 1 column 9"},
        {"document string", R"("abc")",
         "invalid type: string \"abc\", expected struct StartParams at line 1 column 5"},
        {"document string with escapes", R"("a\"b\\c\n\u0001\u0085é")",
         "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\\u{85}é\", expected struct StartParams at line 1 "
         "column 25"},
        {"document integer", "5",
         "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
        {"document float", " 1.5 ",
         "invalid type: floating point `1.5`, expected struct StartParams at line 1 column 4"},
        {"document null", "null", "invalid type: null, expected struct StartParams at line 1 column 4"},
        {"document false", "false x",
         "invalid type: boolean `false`, expected struct StartParams at line 1 column 5"},
        {"no value", "}", "expected value at line 1 column 1"},
        {"member value missing", R"({"path":,"arg":"a"})", "expected value at line 1 column 9"},
    });
}

TEST(StartBodyDecode, NumbersInMessages) {
    struct NumberCase {
        const char* number;
        std::string found;
    };
    const NumberCase cases[] = {
        {"0", "integer `0`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-1", "integer `-1`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-0", "floating point `-0`"},
        {"-0.0", "floating point `-0`"},
        {"1.5", "floating point `1.5`"},
        {"1.0", "floating point `1`"},
        {"1.5e3", "floating point `1500`"},
        {"15E-1", "floating point `1.5`"},
        {"2.5e-7", "floating point `0.00000025`"},
        {"1e23", "floating point `100000000000000000000000`"},
        {"123456789012345678901234567890", "floating point `123456789012345680000000000000`"},
        {"18446744073709551616", "floating point `18446744073709552000`"},
        {"-9223372036854775809", "floating point `-9223372036854776000`"},
        {"0.1e+1", "floating point `1`"},
        {"1e-400", "floating point `0`"},
        {"-1e-400", "floating point `-0`"},
        {"0e999999999999", "floating point `0`"},
        {"4.9e-324", "floating point `0." + std::string(323, '0') + "5`"},
    };
    for (const auto& c : cases) {
        const std::string body = std::string("{\"path\":") + c.number + "}";
        const std::string expected = "invalid type: " + c.found + ", expected a string at line 1 column " +
                                     std::to_string(8 + std::string_view(c.number).size());
        EXPECT_EQ(outcome(body), expected) << c.number;
    }
}

TEST(StartBodyDecode, MalformedNumbers) {
    expect_all({
        {"leading zero", R"({"path":01})", "invalid number at line 1 column 10"},
        {"negative leading zero", R"({"path":-01})", "invalid number at line 1 column 11"},
        {"point without digits", R"({"path":1.})", "invalid number at line 1 column 11"},
        {"exponent without digits", R"({"path":1e})", "invalid number at line 1 column 11"},
        {"exponent sign without digits", R"({"path":1e+})", "invalid number at line 1 column 12"},
        {"minus alone", R"({"path":-})", "invalid number at line 1 column 10"},
        {"minus before letter", R"({"path":-x})", "invalid number at line 1 column 10"},
        {"plus sign", R"({"path":+1})", "expected value at line 1 column 9"},
        {"point first", R"({"path":.5})", "expected value at line 1 column 9"},
        {"beyond the largest double", R"({"path":1.8e308})", "number out of range at line 1 column 15"},
        {"negative beyond", R"({"path":-1e309})", "number out of range at line 1 column 14"},
        // The reader stops at the exponent digit that takes the exponent beyond 32 bits.
        {"exponent beyond 32 bits", R"({"path":1e99999999999})", "number out of range at line 1 column 20"},
        {"long whole number beyond", "{\"path\":1" + std::string(309, '0') + "}",
         "number out of range at line 1 column 318"},
        {"largest double is fine", R"({"path":1.7976931348623157e308})",
         "invalid type: floating point `17976931348623157" + std::string(292, '0') +
             "`, expected a string at line 1 column 30"},
        // A cut number in a decoded value is the end of a value; in an ignored one an invalid number.
        {"cut after minus", R"({"path":-)", "EOF while parsing a value at line 1 column 9"},
        {"cut after point", R"({"path":1.)", "EOF while parsing a value at line 1 column 10"},
        {"cut after exponent", R"({"path":1e)", "EOF while parsing a value at line 1 column 10"},
        {"ignored, cut after minus", R"({"x":-)", "invalid number at line 1 column 6"},
        {"ignored, cut after point", R"({"x":1.)", "invalid number at line 1 column 7"},
        {"ignored, cut after exponent", R"({"x":1E-)", "invalid number at line 1 column 8"},
        {"ignored, leading zero", R"({"x":[00]})", "invalid number at line 1 column 8"},
        {"ignored, point without digits", R"({"x":1.e5})", "invalid number at line 1 column 8"},
        {"document number cut", "-", "EOF while parsing a value at line 1 column 1"},
    });
}

TEST(StartBodyDecode, StringFailures) {
    expect_all({
        {"control character", "{\"path\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"NUL byte", std::string("[\"\0\"]", 5),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"invalid escape", R"({"path":"\x"})", "invalid escape at line 1 column 11"},
        {"invalid hex digit", R"({"path":"\u00g0"})", "invalid escape at line 1 column 14"},
        {"hex escape cut by the end", R"({"path":"\u00)", "EOF while parsing a string at line 1 column 13"},
        {"escape cut by the end", R"({"path":"\)", "EOF while parsing a string at line 1 column 10"},
        {"pair", R"({"path":"\uD83D\uDE00","arg":"a"})", "decoded: \xf0\x9f\x98\x80|a"},
        {"leading surrogate then quote", R"({"path":"\uD83D"})",
         "unexpected end of hex escape at line 1 column 16"},
        {"leading surrogate then byte", R"({"path":"\uD83Dx"})",
         "unexpected end of hex escape at line 1 column 16"},
        {"leading surrogate then other escape", R"({"path":"\uD83D\n"})",
         "unexpected end of hex escape at line 1 column 17"},
        {"leading surrogate cut by the end", R"({"path":"\uD83D)",
         "EOF while parsing a string at line 1 column 15"},
        {"lone trailing surrogate", R"({"path":"\uDE00"})",
         "lone leading surrogate in hex escape at line 1 column 15"},
        {"leading then not trailing", R"({"path":"\uD83D\u0041"})",
         "lone leading surrogate in hex escape at line 1 column 21"},
        {"two leading", R"({"path":"\uD83D\uD83D"})",
         "lone leading surrogate in hex escape at line 1 column 21"},
        // Invalid UTF-8 is reported at the closing quote, so faults before it come first.
        {"invalid UTF-8",
         "{\"path\":\"a\xff"
         "b\"}",
         "invalid unicode code point at line 1 column 13"},
        {"overlong", "[\"\xc0\xaf\"]", "invalid unicode code point at line 1 column 5"},
        {"encoded surrogate", "[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 6"},
        {"above U+10FFFF", "[\"\xf4\x90\x80\x80\"]", "invalid unicode code point at line 1 column 7"},
        {"cut character", "[\"\xe2\x82\"]", "invalid unicode code point at line 1 column 5"},
        {"in a name", "{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
        {"invalid UTF-8 then control character", "[\"\xff\x01\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"invalid UTF-8 then EOF", "[\"\xff", "EOF while parsing a string at line 1 column 3"},
        // Names of the record's own object are checked like any decoded string.
        {"name with lone surrogate", R"({"\uDC00":1})",
         "lone leading surrogate in hex escape at line 1 column 8"},
    });
}

TEST(StartBodyDecode, IgnoredValueFailures) {
    expect_all({
        {"literal misspelt", R"({"x":nul})", "expected ident at line 1 column 9"},
        {"literal cut", R"({"x":fals)", "EOF while parsing a value at line 1 column 9"},
        {"literal misspelt at first letter after", R"({"x":tRue})", "expected ident at line 1 column 7"},
        {"no value", R"({"x":})", "expected value at line 1 column 6"},
        {"array comma missing", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {"object comma missing", R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
        {"wrong closing bracket", R"({"x":[1}})", "expected `,` or `]` at line 1 column 8"},
        {"wrong closing brace", R"({"x":{"a":1]})", "expected `,` or `}` at line 1 column 12"},
        {"array trailing comma", R"({"x":[1,]})", "expected value at line 1 column 9"},
        {"object trailing comma", R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
        {"name not a string", R"({"x":{a:1}})", "key must be a string at line 1 column 7"},
        {"object opened by brace, closed by bracket", R"({"x":{]})",
         "key must be a string at line 1 column 7"},
        {"missing colon", R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {"EOF in array", R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        {"EOF after array comma", R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
        {"EOF after nested brace", R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
        {"EOF after nested comma", R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},
        {"EOF after nested name", R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
        {"EOF in string", R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
        {"invalid escape", R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        {"invalid hex digit", R"({"x":"\u12x4"})", "invalid escape at line 1 column 11"},
        {"control character", "{\"x\":[\"\x1f\"]}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"nested name with bad escape", R"({"x":{"\z":1}})", "invalid escape at line 1 column 9"},
        {"value after a complete ignored value", R"({"x":1 2})", "expected `,` or `}` at line 1 column 8"},
    });
}

// A raw control character in a string that is passed over, at any depth, is found at the byte
// before it; in a decoded string or a top-level key, at its own byte.
TEST(StartBodyDecode, ControlCharacterPositionInSkippedAndDecodedStrings) {
    const std::string message = "control character (\\u0000-\\u001F) found while parsing a string";
    const std::string nul(1, '\0');
    const std::string soh = "\x01";
    expect_all({
        {"skipped value", R"({"path":"p","arg":"a","x":")" + nul + R"("})", message + " at line 1 column 27"},
        {"key of an object in a skipped list", R"({"path":"p","arg":"a","x":[1,{")" + nul + R"(y":null}]})",
         message + " at line 1 column 31"},
        {"value of a skipped object", R"({"path":"p","arg":"a","x":{"k":""}})",
         message + " at line 1 column 32"},
        {"top-level key", R"({"path":"p","arg":"a",")" + nul + R"(x":1})", message + " at line 1 column 24"},
        {"decoded value", R"({"path":")" + soh + R"("})", message + " at line 1 column 10"},
    });
}

// A million nested brackets in an ignored member cost no stack and decode in one pass.
TEST(StartBodyDecode, DeepNestingInIgnoredMember) {
    const std::size_t depth = 400000;
    std::string nested = "{\"x\":";
    for (std::size_t i = 0; i < depth; ++i) {
        nested += i % 2 == 0 ? "[" : "{\"k\":";
    }
    nested += "0";
    for (std::size_t i = depth; i-- > 0;) {
        nested += i % 2 == 0 ? "]" : "}";
    }
    EXPECT_EQ(outcome(nested + ",\"path\":\"p\",\"arg\":\"a\"}"), "decoded: p|a");

    const std::string unclosed = "{\"x\":" + std::string(1000000, '[');
    EXPECT_EQ(outcome(unclosed), "EOF while parsing a list at line 1 column 1000005");
}

TEST(StartBodyDecode, LongStringsDecodeWhole) {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "abc\xc3\xa9 ";
    }
    std::string escaped;
    for (int i = 0; i < 20000; ++i) {
        escaped += "\\n\\u00e9\\\"";
    }
    std::string expected_arg;
    for (int i = 0; i < 20000; ++i) {
        expected_arg += "\n\xc3\xa9\"";
    }
    EXPECT_EQ(outcome("[\"" + text + "\",\"" + escaped + "\"]"), "decoded: " + text + "|" + expected_arg);
}

TEST(FormatPlainDouble, WritesShortestDigitsWithoutExponent) {
    EXPECT_EQ(format_plain_double(0.0), "0");
    EXPECT_EQ(format_plain_double(-0.0), "-0");
    EXPECT_EQ(format_plain_double(0.1), "0.1");
    EXPECT_EQ(format_plain_double(123.456), "123.456");
    EXPECT_EQ(format_plain_double(-1500.0), "-1500");
    EXPECT_EQ(format_plain_double(1e21), "1000000000000000000000");
    EXPECT_EQ(format_plain_double(0.000001), "0.000001");
    EXPECT_EQ(format_plain_double(1.0 / 3.0), "0.3333333333333333");
    EXPECT_EQ(format_plain_double(9007199254740993.0), "9007199254740992");
}

TEST(DecodeStartParams, GateThenDecode) {
    const std::string body = R"({"path":"p","arg":"a"})";

    auto refused = decode_start_params(std::string_view("text/plain"), body);
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error().kind, StartBodyFailureKind::unsupported_media_type);
    EXPECT_EQ(refused.error().text, "");

    // The gate comes first: a refused type is not decoded at all.
    auto refused_bad_body = decode_start_params(std::string_view("text/plain"), "");
    ASSERT_TRUE(refused_bad_body.has_error());
    EXPECT_EQ(refused_bad_body.error().kind, StartBodyFailureKind::unsupported_media_type);

    auto undecodable = decode_start_params(std::string_view("application/json"), "");
    ASSERT_TRUE(undecodable.has_error());
    EXPECT_EQ(undecodable.error().kind, StartBodyFailureKind::body_decode);
    EXPECT_EQ(undecodable.error().text, "EOF while parsing a value at line 1 column 0");

    for (const std::optional<std::string_view> type :
         {std::optional<std::string_view>{},
          std::optional<std::string_view>("APPLICATION/JSON; charset=utf-8")}) {
        auto decoded = decode_start_params(type, body);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->path, "p");
        EXPECT_EQ(decoded->arg, "a");
    }
}

}  // namespace
}  // namespace marrowfen::hub
