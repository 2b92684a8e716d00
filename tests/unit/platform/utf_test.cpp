/*
 * Checks the repair of invalid UTF-8, the conversions between UTF-8 and UTF-16, and the cutting of
 * text at a character boundary. The two directions differ on bad input: UTF-8 going to UTF-16 has
 * its faults replaced by U+FFFD, while UTF-16 with an unpaired surrogate gives no result. Going to
 * UTF-16 and back must therefore equal sanitizing, which the tests use to check one routine
 * against the other. Hand-written tables cover the edge cases, and loops cover whole ranges of
 * input.
 */
#include "service/hub/platform/utf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace marrowfen::hub {
namespace {

const std::string R(REPLACEMENT_CHARACTER_UTF8);

struct SanitizeCase {
    const char* name;
    // A std::string rather than a pointer, so that an input can hold a NUL byte.
    std::string input;
    std::string expected;
};

// One U+FFFD per maximal subpart: the longest prefix of a well-formed sequence, or one byte when
// no well-formed sequence starts with it.
TEST(SanitizeUtf8, ReplacesEachMaximalInvalidSubpart) {
    // E2 82 begins a valid three-byte sequence, so the pair gives one replacement. In E0 80 AF the
    // 80 may not follow E0, so each of the three bytes gives its own.
    const SanitizeCase cases[] = {
        {"empty", "", ""},
        {"ascii with controls", std::string("a\0b\x7f", 4), std::string("a\0b\x7f", 4)},
        {"valid of every length",
         "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"lone continuation bytes", "a\x80\xbfz", "a" + R + R + "z"},
        {"truncated two-byte at end", "a\xc3", "a" + R},
        {"truncated three-byte at end", "a\xe2\x82", "a" + R},
        {"truncated four-byte at end", "a\xf0\x9f\x98", "a" + R},
        {"truncated then ascii", "\xe2\x82x", R + "x"},
        {"truncated then new lead", "\xe2\x82\xe2\x82\xac", R + "\xe2\x82\xac"},
        {"overlong C0 C1", "\xc0\xaf\xc1\xbf", R + R + R + R},
        {"overlong three-byte", "\xe0\x80\xaf", R + R + R},
        {"overlong four-byte", "\xf0\x8f\xbf\xbf", R + R + R + R},
        {"surrogate high", "\xed\xa0\x80", R + R + R},
        {"surrogate low", "\xed\xbf\xbf", R + R + R},
        {"surrogate pair in UTF-8", "\xed\xa0\xbd\xed\xb8\x80", R + R + R + R + R + R},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        {"F5 to FF", "\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff",
         R + R + R + R + R + R + R + R + R + R + R},
        {"five-byte form", "\xf8\x88\x80\x80\x80", R + R + R + R + R},
        // The example of Unicode's chapter 3 (U+FFFD substitution of maximal subparts).
        {"unicode example", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.input), c.expected) << c.name;
        // The UTF-16 conversion makes the same replacements.
        EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(c.input)), c.expected) << c.name;
    }
}

TEST(SanitizeUtf8, LeavesEveryCharacterAndIsIdempotentOverAllTwoByteInputs) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            // Braces build the string from the two characters; parentheses would read them as a
            // count and a fill character.
            const std::string input{static_cast<char>(first), static_cast<char>(second)};
            const std::string once = sanitize_utf8(input);
            // The replacement is itself valid UTF-8, so a second pass must find nothing to change.
            ASSERT_EQ(sanitize_utf8(once), once) << first << ' ' << second;
            ASSERT_EQ(utf16_to_utf8(utf8_to_utf16(input)), once) << first << ' ' << second;
        }
    }
}

TEST(Utf16, ConvertsKnownTexts) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"C:\\Program Files\\x.exe", u"C:\\Program Files\\x.exe"},
        {"\xc3\xbc\xe2\x9c\x93", u"\u00fc\u2713"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
    }
    // Checked one way only: the byte FF has become U+FFFD and cannot be recovered.
    EXPECT_EQ(utf8_to_utf16("a\xffz"), u"a\uFFFDz");
}

TEST(Utf16, RoundTripsEveryScalarValue) {
    std::u16string utf16;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalar values, and an unpaired one would make the whole conversion
        // fail.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c < 0x10000) {
            utf16 += static_cast<char16_t>(c);
        } else {
            // For U+1F600 the offset is F600: its upper bits, 3D, give D83D, and its low ten bits,
            // 200, give DE00.
            utf16 += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            utf16 += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    const auto utf8 = utf16_to_utf8(utf16);
    // Stops here on failure, since the lines below dereference the optional.
    ASSERT_TRUE(utf8.has_value());
    // 128 one-byte, 1920 two-byte, 61440 three-byte and 1048576 four-byte characters.
    EXPECT_EQ(utf8->size(), 128u + 1920u * 2 + 61440u * 3 + 1048576u * 4);
    EXPECT_EQ(sanitize_utf8(*utf8), *utf8);
    EXPECT_EQ(utf8_to_utf16(*utf8), utf16);
}

TEST(Utf16, RefusesUnpairedSurrogates) {
    // Covers a high surrogate at the end of the text or before something other than a low one, and
    // a low one with no high one before it.
    const std::u16string cases[] = {
        {u'\xD800'},
        {u'\xDC00'},
        {u'a', u'\xDBFF'},
        {u'\xD800', u'a'},
        {u'\xDC00', u'\xD800'},
        {u'\xD800', u'\xD800'},
    };
    for (const auto& c : cases) EXPECT_FALSE(utf16_to_utf8(c).has_value());
}

TEST(Utf8Boundary, NeverSplitsACharacter) {
    // a, two-byte, three-byte, four-byte: boundaries at 0 1 3 6 10.
    const std::string text = "a\xc3\xbc\xe2\x9c\x93\xf0\x9f\x98\x80";
    // Indexed by the limit: 2 falls inside the character that starts at 1, so the cut moves back
    // to 1. Limits 11 and 12 lie past the ten bytes of text and give its length.
    const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10, 10};
    for (std::size_t limit = 0; limit < std::size(expected); ++limit) {
        EXPECT_EQ(utf8_boundary_at_most(text, limit), expected[limit]) << limit;
    }
}

}  // namespace
}  // namespace marrowfen::hub
