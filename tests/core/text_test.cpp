// Expected texts were produced with Python 3.11 ("%.*f" % (d, x), str.strip, bytes.strip, repr).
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
        std::memcpy(&x, &pattern, sizeof x);
        if (!std::isfinite(x)) continue;
        const std::string text = float_repr(x);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
        ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
    }
}

TEST(Text, StripRemovesUnicodeWhitespaceOnly) {
    struct Case { const char* text; const char* str_strip; const char* bytes_strip; };
    const Case cases[] = {
        {"  a b  ", "a b", "a b"},
        {"\t\n\v\f\r x \x1c\x1d\x1e\x1f", "x", "x \x1c\x1d\x1e\x1f"},
        {"\u00a0\u3000x\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085", "x",
         "\u00a0\u3000x\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085"},
        {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not whitespace
        {" \ufeffx", "\ufeffx", "\ufeffx"},
        {"\xc3\xa9 ", "\xc3\xa9", "\xc3\xa9"},
        {"x \xa0", "x \xa0", "x \xa0"},  // a stray continuation byte stops the strip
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
        for (std::size_t i = 0; i < c.text.size();) {
            const Utf8Step step = decode_utf8(c.text, i);
            got.emplace_back(step.code_point, step.valid);
        }
        EXPECT_EQ(got, c.steps) << c.what;
    }
}

TEST(Text, AsciiLowerLeavesEverythingButAsciiLetters) {
    EXPECT_EQ(ascii_lower("DICOM.Dcm"), "dicom.dcm");
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89 [@Z]"), "\xC3\x89t\xC3\x89 [@z]");
}

}  // namespace
}  // namespace qv
