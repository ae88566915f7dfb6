// Expected texts were produced with Python 3.11 ("%.*f" % (d, x), str.strip, bytes.strip, repr,
// bytes.decode(..., "replace")).
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <limits>
#include <utility>
#include <vector>

namespace qv {
namespace {

TEST(Text, FixedFormatRoundsTheBinaryValueHalfToEven) {
    struct Case { double x; int decimals; const char* expected; };
    // 0.25 is an exact tie and goes to the even 0.2. 0.05 is stored slightly high and becomes 0.1,
    // while 0.15 and 0.35 are stored slightly low and become 0.1 and 0.3. Zero keeps its minus
    // sign but NaN loses it.
    const Case cases[] = {
        {0.25, 1, "0.2"},   {0.35, 1, "0.3"},   {0.05, 1, "0.1"},   {0.15, 1, "0.1"},  {1.45, 1, "1.4"},
        {-0.05, 1, "-0.1"}, {2.675, 2, "2.67"}, {123.456, 2, "123.46"},
        {2.5, 0, "2"},      {3.5, 0, "4"},      {12.5, 0, "12"},
        {0.0, 1, "0.0"},    {-0.0, 1, "-0.0"},  {7.3e-05, 3, "0.000"},
        {1e20, 1, "100000000000000000000.0"},
        {std::numeric_limits<double>::quiet_NaN(), 1, "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), 1, "nan"},
        {INFINITY, 1, "inf"}, {-INFINITY, 2, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_fixed(c.x, c.decimals), c.expected) << "%." << c.decimals << "f of " << c.x;
}

TEST(Text, ReprOfNonFiniteFloats) {
    EXPECT_EQ(float_repr(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(float_repr(INFINITY), "inf");
    EXPECT_EQ(float_repr(-INFINITY), "-inf");
    EXPECT_EQ(float_repr(0.5), "0.5");
}

TEST(Text, ReprReadsBackAsTheSameDouble) {
    // Random bit patterns reach every exponent and digit count the table cannot list.
    std::mt19937_64 bits(12345);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t pattern = bits();
        double x;
        // Copying the bytes reinterprets the pattern as a double without breaking aliasing rules.
        std::memcpy(&x, &pattern, sizeof x);
        // Infinities and NaN are skipped because their text has neither a point nor an exponent,
        // and NaN would fail the equality below.
        if (!std::isfinite(x)) continue;
        const std::string text = float_repr(x);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
        // As in Python, a float must not look like an integer: 1.0 has to be written as 1.0 and
        // not as 1.
        ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
    }
}

TEST(Text, StripRemovesUnicodeWhitespaceOnly) {
    struct Case { const char* text; const char* str_strip; const char* bytes_strip; };
    // str.strip also removes Unicode spaces and the separators 0x1c to 0x1f, while bytes.strip
    // stops at them, so the second row ends differently in the two columns. Spaces inside the text
    // stay in both.
    const Case cases[] = {
        {"  a b  ", "a b", "a b"},
        {"\t\n\v\f\r x \x1c\x1d\x1e\x1f", "x", "x \x1c\x1d\x1e\x1f"},
        {"\u00a0\u3000x\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085", "x",
         "\u00a0\u3000x\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085"},
        {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not whitespace
        {" \ufeffx", "\ufeffx", "\ufeffx"},
        {"\xc3\xa9 ", "\xc3\xa9", "\xc3\xa9"},
        {"x \xa0", "x \xa0", "x \xa0"},  // a stray continuation byte stops the strip
        {"\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0"},  // an overlong space is no space
        {"", "", ""},
        {"   ", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip(c.text), c.str_strip) << ::testing::PrintToString(c.text);
        EXPECT_EQ(strip_ascii(c.text), c.bytes_strip) << ::testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Text, DecodeUtf8StepsOverOneCodePointOrOneIllFormedPart) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<char32_t, bool>> steps;
    };
    // The flag separates a real U+FFFD in the text from one standing for bad bytes. A cut-off E2
    // 82 is one step because both bytes could begin a valid character. In ED A0 80 the A0 may not
    // follow ED, so each byte fails alone. Literals are split before a letter such as a, which
    // would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"ASCII", "aZ", {{U'a', true}, {U'Z', true}}},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {{0xE9, true}, {0x20AC, true}, {0x1F600, true}}},
        {"a real U+FFFD is valid", "\xEF\xBF\xBD", {{0xFFFD, true}}},
        {"lone continuation byte", "\x80" "a", {{0xFFFD, false}, {U'a', true}}},
        {"truncated sequence is one replacement", "\xE2\x82" "a", {{0xFFFD, false}, {U'a', true}}},
        {"overlong form", "\xC0\xAF", {{0xFFFD, false}, {0xFFFD, false}}},
        {"surrogate", "\xED\xA0\x80", {{0xFFFD, false}, {0xFFFD, false}, {0xFFFD, false}}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {{0xFFFD, false}, {0xFFFD, false}, {0xFFFD, false}, {0xFFFD, false}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<char32_t, bool>> got;
        // The loop has no increment of its own: decode_utf8 moves i past what it read, and must do
        // so for bad bytes as well or the loop would not end.
        for (std::size_t i = 0; i < c.text.size();) {
            const Utf8Step step = decode_utf8(c.text, i);
            got.emplace_back(step.code_point, step.valid);
        }
        EXPECT_EQ(got, c.steps) << c.what;
    }
}

TEST(Utf8, InvalidSequencesBecomeOneReplacementPerMaximalPart) {
    struct Case { const char* bytes; const char* expected; };
    const Case cases[] = {
        {"abc", "abc"},
        {"\xff", "\xef\xbf\xbd"},
        {"\xe2\x82", "\xef\xbf\xbd"},                    // a cut-off sequence is one part
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},        // overlong
        {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
        {"\xf5\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xe2(\xa1", "\xef\xbf\xbd(\xef\xbf\xbd"},
        {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a\xf0\x9f\x98", "a\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.bytes), c.expected) << "input " << ::testing::PrintToString(c.bytes);
        // Text is valid exactly when replacement leaves it unchanged, so the expected column
        // serves this check too.
        EXPECT_EQ(is_valid_utf8(c.bytes), std::string(c.bytes) == c.expected) << "input " << ::testing::PrintToString(c.bytes);
        // Decoding to code points and encoding again must agree with valid_utf8, which ties the
        // separate functions to one rule for splitting bad input.
        EXPECT_EQ(utf8_of(code_points(c.bytes)), c.expected) << "input " << ::testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, IgnoringDropsTheSameParts) {
    // The cut-off E2 82 is dropped without taking the c that follows it, since that byte does not
    // belong to the sequence.
    EXPECT_EQ(drop_invalid_utf8("a\xff" "b\xe2\x82" "c\xf0\x9f\x98\x80"), "abc\xf0\x9f\x98\x80");
    EXPECT_EQ(drop_invalid_utf8("\xed\xa0\x80x\xef\xbf\xbd"), "x\xef\xbf\xbd");  // a real U+FFFD stays
    EXPECT_EQ(drop_invalid_utf8("\xe2\x82"), "");  // cut off at the end
}

TEST(Utf8, CodePointsReadIllFormedPartsAsReplacements) {
    // Ten bytes give five code points: the stray FF and the cut-off E2 82 count as one each.
    EXPECT_EQ(code_points("\xC3\xA9\xFF" "a\xF0\x9F\x98\x80\xE2\x82"), (std::u32string{0xE9, 0xFFFD, U'a', 0x1F600, 0xFFFD}));
    EXPECT_EQ(utf8_of(U"\u00e9\u20ac\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8, LastCharactersCountCodePointsNotBytes) {
    struct Case { std::string text; std::size_t count; std::string expected; };
    // The three characters after the x take 2, 3 and 4 bytes, so the last three characters are
    // nine bytes. A count beyond the length returns the whole text, and bad bytes are returned
    // unchanged rather than replaced.
    const Case cases[] = {
        {"abc", 2, "bc"},
        {"x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
        {"ab", 5, "ab"},
        {"ab", 0, ""},
        {"a\xFF\xFE", 2, "\xFF\xFE"},  // ill-formed bytes kept, one character each
    };
    for (const Case& c : cases) EXPECT_EQ(last_characters(c.text, c.count), c.expected) << ::testing::PrintToString(c.text);
}

TEST(Text, AsciiLowerLeavesEverythingButAsciiLetters) {
    EXPECT_EQ(ascii_lower("DICOM.Dcm"), "dicom.dcm");
    // The bytes C3 89 encode an accented capital and must stay. The characters @ and [ sit
    // directly before A and after Z in ASCII, so a range check off by one at either end would
    // alter them.
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89 [@Z]"), "\xC3\x89t\xC3\x89 [@z]");
}

}  // namespace
}  // namespace qv
