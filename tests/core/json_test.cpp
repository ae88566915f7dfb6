// Expected texts were produced with Python 3.11's json.dumps.
#include "core/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "fixtures/json/many_keys.h"

namespace qv {
namespace {

TEST(JsonWriter, FloatsAreWrittenAsPythonRepr) {
    struct Case { double x; const char* expected; };
    const Case cases[] = {
        {1.0, "1.0"},          {-0.0, "-0.0"},         {100.0, "100.0"},
        {0.1, "0.1"},          {0.30000000000000004, "0.30000000000000004"},
        {0.0001, "0.0001"},    {1e-05, "1e-05"},       {-2.5e-07, "-2.5e-07"},
        {1e15, "1000000000000000.0"}, {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},       {1e22, "1e+22"},        {1.2345678901234568e+17, "1.2345678901234568e+17"},
        {1.5e+300, "1.5e+300"}, {5e-324, "5e-324"},    {1.7976931348623157e+308, "1.7976931348623157e+308"},
        {1234567.125, "1234567.125"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump_python(Json(c.x)), c.expected);
        EXPECT_EQ(dump_compact(Json::array({c.x})), std::string("[") + c.expected + "]");
    }
}

TEST(JsonWriter, SeparatorsAndKeyOrder) {
    const Json value = Json::parse(R"({"z":1,"a":{"b":[1.0,2.5,null,true,false,[]],"e":{}},"n":-3})");
    EXPECT_EQ(dump_python(value), R"({"z": 1, "a": {"b": [1.0, 2.5, null, true, false, []], "e": {}}, "n": -3})");
    EXPECT_EQ(dump_compact(value), R"({"z":1,"a":{"b":[1.0,2.5,null,true,false,[]],"e":{}},"n":-3})");
}

TEST(JsonWriter, IndentedAsPython) {
    // json.dumps(value, indent=1) and json.dumps(value, indent=2, ensure_ascii=False).
    const Json value = Json::parse(R"({"z":1,"a":{"b":[1.0,2.5,null,true,false,[]],"e":{}},"n":-3,"t":"\u00e9"})");
    EXPECT_EQ(dump_python_indented(value, 1),
              "{\n \"z\": 1,\n \"a\": {\n  \"b\": [\n   1.0,\n   2.5,\n   null,\n   true,\n   false,\n   []\n  ],\n"
              "  \"e\": {}\n },\n \"n\": -3,\n \"t\": \"\\u00e9\"\n}");
    EXPECT_EQ(dump_python_indented(value, 2, false),
              "{\n  \"z\": 1,\n  \"a\": {\n    \"b\": [\n      1.0,\n      2.5,\n      null,\n      true,\n      false,\n"
              "      []\n    ],\n    \"e\": {}\n  },\n  \"n\": -3,\n  \"t\": \"\u00e9\"\n}");
}

TEST(JsonWriter, EscapesAsPython) {
    Json value;
    value["s"] = "q\" b\\ n\n t\t r\r b\b f\f c\x01\x1f d\x7f é 中 😀";
    value["ké"] = Json::array({1, 2.0});
    EXPECT_EQ(dump_python(value, true),
              R"({"s": "q\" b\\ n\n t\t r\r b\b f\f c\u0001\u001f d\u007f \u00e9 \u4e2d \ud83d\ude00", )"
              R"("k\u00e9": [1, 2.0]})");
    EXPECT_EQ(dump_python(value, false),
              R"({"s": "q\" b\\ n\n t\t r\r b\b f\f c\u0001\u001f d)"
              "\x7f"
              R"( é 中 😀", "ké": [1, 2.0]})");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
    const Json value = {{"name", "a\xff" "b"}, {"k\xc0", 1}};
    EXPECT_EQ(dump_python(value, true), R"({"name": "a\ufffdb", "k\ufffd": 1})");
    EXPECT_EQ(dump_compact(value), "{\"name\":\"a\xef\xbf\xbd" "b\",\"k\xef\xbf\xbd\":1}");
}

TEST(JsonWriter, NonFiniteNumbersAreRefused) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY};
    for (double x : values) {
        const Json nested = {{"ok", 1.0}, {"deep", Json::array({1, Json{{"x", x}}})}};
        EXPECT_THROW(dump_python(nested), NonFiniteJson) << x;
        EXPECT_THROW(dump_compact(nested), NonFiniteJson) << x;
    }
}

TEST(JsonReader, StrictParseKeepsOrderAndRefusesBadText) {
    Json value = "untouched";
    struct Case { std::string text; };
    const Case refused[] = {
        {"{\"a\": 1"},                 // cut off
        {"{\"a\": \"\xff\"}"},         // invalid UTF-8
        {"\xef\xbb\xbf{\"a\": 1}"},    // byte-order mark, as Python's json.loads refuses it
        {"{\"a\": NaN}"},
        {""},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(parse_strict(c.text, value)) << c.text;
        EXPECT_EQ(value, "untouched");
    }
    ASSERT_TRUE(parse_strict(R"({"z": 1, "a": [2.5, "é"], "z": 3})", value));
    // a repeated key keeps its first place and its last value, as a Python dict does
    EXPECT_EQ(dump_python(value), R"({"z": 3, "a": [2.5, "é"]})");
}

// A document read from the disk is nested no deeper than a request body may be: the writer and the
// finite check recurse per level, and 100,000 levels ended the program with a stack overflow.
TEST(JsonReader, NestingDeeperThanTheBoundIsRefused) {
    auto nested = [](std::size_t levels, bool objects) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\": " : "[";
        text += "1";
        for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
        return text;
    };
    for (bool objects : {false, true}) {
        Json value;
        ASSERT_TRUE(parse_strict(nested(MAX_JSON_DEPTH, objects), value)) << "at the bound";
        EXPECT_EQ(dump_python(value), nested(MAX_JSON_DEPTH, objects));
        check_finite(value);
        EXPECT_FALSE(parse_strict(nested(MAX_JSON_DEPTH + 1, objects), value)) << "one level past the bound";
        EXPECT_FALSE(parse_strict(nested(100'000, objects), value)) << "100000 levels";
    }
}

// Integers beyond 64 bits are kept digit for digit, as Python's json module keeps them.
TEST(JsonReader, IntegersBeyondSixtyFourBitsKeepTheirDigits) {
    const std::string text =
        R"({"big": 123456789012345678901234567890, "negative": -99999999999999999999, "top": 18446744073709551615, )"
        R"("past": 18446744073709551616, "float": 1.5e+300, "list": [1, 340282366920938463463374607431768211456]})";
    Json value;
    ASSERT_TRUE(parse_strict(text, value));
    EXPECT_EQ(dump_python(value), text);
    EXPECT_EQ(dump_compact(value["list"]), "[1,340282366920938463463374607431768211456]");
    EXPECT_TRUE(value["top"].is_number_unsigned());
}

// A saved document of many keys is read in time proportional to its length: a key-by-key scan of the
// ordered object made 200,000 keys take about a minute, and the case list timed out on such a file.
TEST(JsonReader, ManyKeysAreReadInLinearTimeInTheirOrder) {
    const std::string text = testing::many_keys_document(": ", ", ");
    Json value;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(parse_strict(text, value));
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 5.0) << testing::MANY_KEYS << " keys took " << took << " s";
    testing::expect_many_keys_read(value);
}

}  // namespace
}  // namespace qv
