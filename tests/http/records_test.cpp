// Request records: the framework's coercions and its validation errors, and the reading of bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "fixtures/json/many_keys.h"
#include "http/http.h"

namespace qv::http {
namespace {

// Checks how JSON bodies, path values and query values become typed records, and what is reported
// when they can't. A record lists its fields in a static read, which hands each name and member to
// a RecordReader; read_body and read_params return the filled record or throw. json_request builds
// the input, errors_of turns a thrown ValidationFailed into a list, and as_json makes an error
// comparable with a JSON literal. The PythonJson tests call parse_python_json directly, with no
// request, and look at the value or syntax error it returns.
struct Site {
    double x = 0, y = 0;
    static void read(RecordReader& r, Site& self) {
        r.field("x", self.x);
        r.field("y", self.y);
    }
};

// Has a field of each kind the tests need: scalars, lists, an optional, nested records, a free
// object and any JSON value. The order of the calls in read matters, since errors are expected in
// that order.
struct Plan {
    std::string name;
    int slices = 0;
    double depth = 0;
    bool flip = false;
    std::vector<double> levels;
    std::optional<double> threshold;
    std::vector<Site> sites;
    JsonObject extra;
    Json anything;
    static void read(RecordReader& r, Plan& self) {
        // With no default given, a body without this key fails with a "missing" error. That is why
        // the bodies below that test other fields mostly carry a name.
        r.field("name", self.name);
        // The third argument stands in only for an absent key. A null that is present is still
        // checked: {"slices": null} gives int_type, not 10.
        r.field("slices", self.slices, 10);
        r.field("depth", self.depth, 1.5);
        r.field("flip", self.flip, false);
        r.field("levels", self.levels, {});
        // The optional member is what lets null through here, while null for slices, depth or flip
        // is an error.
        r.field("threshold", self.threshold, std::nullopt);
        r.field("sites", self.sites, std::vector<Site>{});
        r.field("extra", self.extra, JsonObject{});
        r.field("anything", self.anything, Json(nullptr));
    }
};

// An empty type leaves the content-type header out altogether, so a test can tell a request
// without the header from one that names a type.
Request json_request(const std::string& body, const std::string& type = "application/json") {
    Request r;
    r.method = "POST";
    r.body = body;
    if (!type.empty()) r.headers.emplace("content-type", type);
    return r;
}

// The record read is thrown away; an empty result means the body was accepted. Only
// ValidationFailed is caught, so another exception leaves the helper and fails the calling test.
std::vector<ValidationError> errors_of(const Request& request) {
    try {
        read_body<Plan>(request);
    } catch (const ValidationFailed& failed) {
        return failed.errors;
    }
    return {};
}

Json as_json(const ValidationError& e) {
    Json j{{"type", e.type}, {"loc", e.loc}, {"msg", e.msg}, {"input", e.input}};
    // Added only when set, because whole objects are compared: a null "ctx" key would make errors
    // without context differ from the expected literals.
    if (!e.ctx.is_null()) j["ctx"] = e.ctx;
    return j;
}

TEST(Records, LaxCoercionsAccepted) {
    // Mixes exact and convertible values in one body. The key "unknown" matches no field of Plan
    // and must be ignored, not reported.
    auto plan = read_body<Plan>(json_request(
        R"({"name": "lower", "slices": "12", "depth": "2.5", "flip": "yes", "levels": [1, "2", true],
            "threshold": null, "sites": [{"x": 1, "y": 2.5}], "extra": {"k": 1}, "anything": [1], "unknown": 0})"));
    EXPECT_EQ(plan.name, "lower");
    EXPECT_EQ(plan.slices, 12);
    EXPECT_DOUBLE_EQ(plan.depth, 2.5);
    EXPECT_TRUE(plan.flip);
    // The element conversions are those of a single number field: 1 stays 1, "2" is parsed, and
    // true counts as 1. The parentheses keep the macro from splitting the braced list at its
    // commas.
    EXPECT_EQ(plan.levels, (std::vector<double>{1, 2, 1}));
    EXPECT_FALSE(plan.threshold);
    ASSERT_EQ(plan.sites.size(), 1u);
    EXPECT_DOUBLE_EQ(plan.sites[0].y, 2.5);
    EXPECT_EQ(plan.extra.value, (Json{{"k", 1}}));
    EXPECT_EQ(plan.anything, Json::array({1}));

    struct Case {
        const char* body;
        int slices;
        bool flip;
    };
    // Integers may come as a float with no fraction, as text with spaces around it, a sign or a
    // zero fraction, or as a boolean. Flags may come as 0 or 1 or as words in either case, so
    // "OFF" and "N" are both false.
    const Case cases[] = {
        {R"({"name": "a", "slices": 3.0, "flip": 1})", 3, true},
        {R"({"name": "a", "slices": " 4 ", "flip": "OFF"})", 4, false},
        {R"({"name": "a", "slices": "5.00", "flip": 0.0})", 5, false},
        {R"({"name": "a", "slices": true, "flip": "t"})", 1, true},
        {R"({"name": "a", "slices": "-7", "flip": "N"})", -7, false},
        {R"({"name": "a", "slices": "+8", "flip": "on"})", 8, true},
    };
    for (const auto& c : cases) {
        auto p = read_body<Plan>(json_request(c.body));
        EXPECT_EQ(p.slices, c.slices) << c.body;
        EXPECT_EQ(p.flip, c.flip) << c.body;
    }
    // A number field takes an integer of any length, as a float.
    auto long_depth = read_body<Plan>(json_request(R"({"name": "a", "depth": -123456789012345678901234567})"));
    // The 27 digits exceed 64 bits, so the value is the nearest double. An integer field refuses a
    // number of such size with int_parsing, as the next test shows.
    EXPECT_DOUBLE_EQ(long_depth.depth, -1.2345678901234568e26);
}

TEST(Records, ErrorsInTheFrameworksShape) {
    struct Case {
        const char* body;
        Json expected;  // the first error
    };
    // "loc" is the path to the bad value, with list positions as numbers: the second element of
    // levels is body, levels, 1. For broken JSON it holds the character position instead: in
    // {"name": "a",} the closing brace is character 13. Integers past 64 bits must come back in
    // "input" with their digits intact, hence big_integer.
    const Case cases[] = {
        {R"({"slices": 2})",
         {{"type", "missing"}, {"loc", {"body", "name"}}, {"msg", "Field required"}, {"input", {{"slices", 2}}}}},
        {R"({"name": 5})",
         {{"type", "string_type"}, {"loc", {"body", "name"}}, {"msg", "Input should be a valid string"}, {"input", 5}}},
        {R"({"name": "a", "slices": "x"})",
         {{"type", "int_parsing"}, {"loc", {"body", "slices"}},
          {"msg", "Input should be a valid integer, unable to parse string as an integer"}, {"input", "x"}}},
        {R"({"name": "a", "slices": "1_000"})",
         {{"type", "int_parsing"}, {"loc", {"body", "slices"}},
          {"msg", "Input should be a valid integer, unable to parse string as an integer"}, {"input", "1_000"}}},
        {R"({"name": "a", "depth": "1_0.5"})",
         {{"type", "float_parsing"}, {"loc", {"body", "depth"}},
          {"msg", "Input should be a valid number, unable to parse string as a number"}, {"input", "1_0.5"}}},
        {R"({"name": "a", "slices": 2.5})",
         {{"type", "int_from_float"}, {"loc", {"body", "slices"}},
          {"msg", "Input should be a valid integer, got a number with a fractional part"}, {"input", 2.5}}},
        {R"({"name": "a", "slices": 99999999999999999999})",
         {{"type", "int_parsing"}, {"loc", {"body", "slices"}},
          {"msg", "Input should be a valid integer, unable to parse string as an integer"},
          {"input", big_integer("99999999999999999999")}}},
        {R"({"name": "a", "flip": 18446744073709551616})",
         {{"type", "bool_parsing"}, {"loc", {"body", "flip"}},
          {"msg", "Input should be a valid boolean, unable to interpret input"}, {"input", big_integer("18446744073709551616")}}},
        {R"({"name": "a", "slices": null})",
         {{"type", "int_type"}, {"loc", {"body", "slices"}}, {"msg", "Input should be a valid integer"}, {"input", nullptr}}},
        {R"({"name": "a", "depth": "deep"})",
         {{"type", "float_parsing"}, {"loc", {"body", "depth"}},
          {"msg", "Input should be a valid number, unable to parse string as a number"}, {"input", "deep"}}},
        {R"({"name": "a", "depth": [1]})",
         {{"type", "float_type"}, {"loc", {"body", "depth"}}, {"msg", "Input should be a valid number"}, {"input", {1}}}},
        {R"({"name": "a", "flip": "maybe"})",
         {{"type", "bool_parsing"}, {"loc", {"body", "flip"}},
          {"msg", "Input should be a valid boolean, unable to interpret input"}, {"input", "maybe"}}},
        {R"({"name": "a", "flip": 2})",
         {{"type", "bool_parsing"}, {"loc", {"body", "flip"}},
          {"msg", "Input should be a valid boolean, unable to interpret input"}, {"input", 2}}},
        {R"({"name": "a", "flip": null})",
         {{"type", "bool_type"}, {"loc", {"body", "flip"}}, {"msg", "Input should be a valid boolean"}, {"input", nullptr}}},
        {R"({"name": "a", "levels": "1,2"})",
         {{"type", "list_type"}, {"loc", {"body", "levels"}}, {"msg", "Input should be a valid list"}, {"input", "1,2"}}},
        {R"({"name": "a", "levels": [1, "b"]})",
         {{"type", "float_parsing"}, {"loc", {"body", "levels", 1}},
          {"msg", "Input should be a valid number, unable to parse string as a number"}, {"input", "b"}}},
        {R"({"name": "a", "sites": [{"x": 1}]})",
         {{"type", "missing"}, {"loc", {"body", "sites", 0, "y"}}, {"msg", "Field required"}, {"input", {{"x", 1}}}}},
        {R"({"name": "a", "sites": [3]})",
         {{"type", "model_attributes_type"}, {"loc", {"body", "sites", 0}},
          {"msg", "Input should be a valid dictionary or object to extract fields from"}, {"input", 3}}},
        {R"({"name": "a", "extra": [1]})",
         {{"type", "dict_type"}, {"loc", {"body", "extra"}}, {"msg", "Input should be a valid dictionary"}, {"input", {1}}}},
        {R"([1, 2])",
         {{"type", "model_attributes_type"}, {"loc", {"body"}},
          {"msg", "Input should be a valid dictionary or object to extract fields from"}, {"input", {1, 2}}}},
        {R"({"name": "a",})",
         {{"type", "json_invalid"}, {"loc", {"body", 13}}, {"msg", "JSON decode error"}, {"input", Json::object()},
          {"ctx", {{"error", "Expecting property name enclosed in double quotes"}}}}},
    };
    for (const auto& c : cases) {
        auto errors = errors_of(json_request(c.body));
        // Stops before errors[0], which would be undefined on an empty vector if a body were
        // wrongly accepted.
        ASSERT_FALSE(errors.empty()) << c.body;
        EXPECT_EQ(as_json(errors[0]), c.expected) << c.body;
    }
}

TEST(Records, EveryFailingFieldIsReportedInOrder) {
    // The body never mentions name, yet its error comes first: the order is that of the calls in
    // Plan::read. One bad field does not stop the reading of the next.
    auto errors = errors_of(json_request(R"({"slices": "x", "depth": null})"));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].loc, Json({"body", "name"}));
    EXPECT_EQ(errors[1].loc, Json({"body", "slices"}));
    EXPECT_EQ(errors[2].loc, Json({"body", "depth"}));
}

// A body of many bad list elements made one error per element, each with its input: 63 MB of []
// ran the process out of memory. The first errors are kept in order, up to the bound, also when the
// bound is reached inside a nested record and the fields after it fail too.
TEST(Records, ErrorsStopAtTheBoundInTheirOrder) {
    struct Case {
        std::string body;
        std::size_t errors;
        Json first_loc, last_loc;
    };
    // The first body leaves out name so that a missing field opens its error list; the second
    // gives it, so its list opens with slices.
    std::string many_levels = R"({"levels": [)", many_sites = R"({"name": "a", "sites": [)";
    for (int i = 0; i < 10000; ++i) {
        // The comma goes before each element but the first, which keeps the list valid JSON; a
        // trailing comma would yield a single json_invalid error instead.
        many_levels += std::string(i ? "," : "") + "[]";
        many_sites += std::string(i ? "," : "") + R"({"x": "a"})";
    }
    // slices stands after the long list in the text but is read before it, so its error must still
    // be among the first and not be cut off by the bound.
    many_levels += R"(], "slices": "x"})";
    many_sites += R"(], "slices": "x"})";
    // The expected places are worked out from 100: 1 for name, 1 for slices and 98 levels in one
    // case; 1 for slices, 49 sites of two errors and one more x in the other. With another bound,
    // both last places must be worked out again.
    static_assert(MAX_VALIDATION_ERRORS == 100, "the places below are those of the hundredth error");
    // The last case stays under the bound and shows that a short list is reported in full: name
    // and two levels make 3.
    const Case cases[] = {
        // name, slices, then levels 0 to 97.
        {many_levels, 100, Json({"body", "name"}), Json({"body", "levels", 97})},
        // slices, then each site twice (x is no number, y is missing): sites 0 to 48, and x of 49.
        {many_sites, 100, Json({"body", "slices"}), Json({"body", "sites", 49, "x"})},
        {R"({"levels": [[], []]})", 3, Json({"body", "name"}), Json({"body", "levels", 1})},
    };
    for (const auto& c : cases) {
        auto errors = errors_of(json_request(c.body));
        // Only the start of the body is printed, as the generated ones run to tens of thousands of
        // characters. The size must hold before front and back are used.
        ASSERT_EQ(errors.size(), c.errors) << c.body.substr(0, 40);
        EXPECT_EQ(errors.front().loc, c.first_loc) << c.body.substr(0, 40);
        EXPECT_EQ(errors.back().loc, c.last_loc) << c.body.substr(0, 40);
    }
}

TEST(Records, BodiesThatAreNoJsonObject) {
    // No body at all: the record itself is missing.
    auto missing = errors_of(json_request(""));
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(as_json(missing[0]),
              (Json{{"type", "missing"}, {"loc", {"body"}}, {"msg", "Field required"}, {"input", nullptr}}));

    // A body of another content type is taken as text, which no record accepts.
    for (const std::string type : {"text/plain", "application/x-www-form-urlencoded", "application/jsonx"}) {
        // The same text is accepted below under a JSON type, so only the content type decides
        // here. "application/jsonx" shows that merely starting with "application/json" is not
        // enough.
        auto errors = errors_of(json_request(R"({"name": "a"})", type));
        ASSERT_EQ(errors.size(), 1u) << type;
        EXPECT_EQ(errors[0].type, "model_attributes_type") << type;
        // The input is the whole body as one string, not the object it would parse to.
        EXPECT_EQ(errors[0].input, R"({"name": "a"})") << type;
    }
    // JSON by its type's suffix, and without any content type.
    for (const std::string type : {"application/json; charset=utf-8", "application/vnd.case+json", ""})
        EXPECT_EQ(read_body<Plan>(json_request(R"({"name": "a"})", type)).name, "a") << type;

    // Bytes that are no UTF-8 cannot be parsed at all.
    try {
        // The byte 0xFF occurs nowhere in valid UTF-8. An ordinary literal is used because a raw
        // one would keep the escape as four characters.
        read_body<Plan>(json_request("{\"name\": \"\xff\"}"));
        // Reached only if read_body returns; without it, an accepted body would pass the test
        // silently.
        FAIL() << "expected 400";
    } catch (const HttpError& e) {
        // Such a body is answered by a plain HttpError with status 400, not by a list of
        // validation errors as for JSON with bad syntax.
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.detail, "There was an error parsing the body");
    }
}

TEST(Records, QueryAndPathValues) {
    struct Params {
        int index = 0;
        double level = 0;
        // A list field gathers the repeated values of one query key, here ids=1 and ids=2, in the
        // order they were added.
        std::vector<int> ids;
        static void read(RecordReader& r, Params& self) {
            r.field("index", self.index);
            r.field("level", self.level);
            r.field("ids", self.ids, std::vector<int>{});
        }
    };
    Request r;
    // The value is text, as in a URL, and goes through the same conversion as a string in a body.
    // Being found among the path parameters makes its location start with "path".
    r.path_params["index"] = "x";
    r.query.emplace("ids", "1");
    r.query.emplace("ids", "2");
    try {
        read_params<Params>(r);
        FAIL() << "expected validation errors";
    } catch (const ValidationFailed& failed) {
        ASSERT_EQ(failed.errors.size(), 2u);
        EXPECT_EQ(as_json(failed.errors[0]),
                  (Json{{"type", "int_parsing"}, {"loc", {"path", "index"}},
                        {"msg", "Input should be a valid integer, unable to parse string as an integer"}, {"input", "x"}}));
        // A value found nowhere is located under "query", with a null input since there is nothing
        // to show.
        EXPECT_EQ(as_json(failed.errors[1]),
                  (Json{{"type", "missing"}, {"loc", {"query", "level"}}, {"msg", "Field required"}, {"input", nullptr}}));
    }
    // Overwrites the bad index in the same request, so the ids added earlier are still there for
    // the successful read.
    r.path_params["index"] = "4";
    r.query.emplace("level", "0.25");
    auto p = read_params<Params>(r);
    EXPECT_EQ(p.index, 4);
    EXPECT_DOUBLE_EQ(p.level, 0.25);
    EXPECT_EQ(p.ids, (std::vector<int>{1, 2}));
}

TEST(PythonJson, ErrorsAndPositionsAsJsonLoadsGivesThem) {
    // Expected values from Python 3's json.loads.
    struct Case {
        std::string text, message;
        std::size_t position;
    };
    // Positions count from 0. An unclosed string is placed at its opening quote, while a missing
    // value is placed where it should begin, which may be the end of the text. In the last case
    // leading white space counts too: the brace is character 3 and the second comma is 15. A
    // number ends where it stops being valid, so "01" is a 0 followed by extra data at 1.
    const Case cases[] = {
        {"", "Expecting value", 0},
        {"   ", "Expecting value", 3},
        {"{", "Expecting property name enclosed in double quotes", 1},
        {"{\"a\"", "Expecting ':' delimiter", 4},
        {"{\"a\":", "Expecting value", 5},
        {"{\"a\":1", "Expecting ',' delimiter", 6},
        {"{\"a\":1,}", "Expecting property name enclosed in double quotes", 7},
        {"{\"a\" 1}", "Expecting ':' delimiter", 5},
        {"[1,]", "Expecting value", 3},
        {"[1 2]", "Expecting ',' delimiter", 3},
        {"\"abc", "Unterminated string starting at", 0},
        {"{\"x\": \"\x01\"}", "Invalid control character at", 7},
        {"\"\\q\"", "Invalid \\escape", 1},
        {"\"\\u12\"", "Invalid \\uXXXX escape", 2},
        {"01", "Extra data", 1},
        {"1.", "Extra data", 1},
        {"-", "Expecting value", 0},
        {"tru", "Expecting value", 0},
        {"{\"a\":1} x", "Extra data", 8},
        {"{1:2}", "Expecting property name enclosed in double quotes", 1},
        {"[", "Expecting value", 1},
        {"{\"\xC3\xA9\": x}", "Expecting value", 6},  // characters, not bytes
        {"\"\xC3\xA9\\x\"", "Invalid \\escape", 2},
        {"[1e]", "Expecting ',' delimiter", 2},
        {" \n {\"a\": [1, 2,, 3]}", "Expecting value", 15},
    };
    for (const auto& c : cases) {
        auto result = parse_python_json(c.text);
        auto* error = std::get_if<JsonSyntaxError>(&result);
        // get_if gives null when the text was parsed to a value, so this must stop the test before
        // the pointer is used.
        ASSERT_NE(error, nullptr) << c.text;
        EXPECT_EQ(error->message, c.message) << c.text;
        EXPECT_EQ(error->position, c.position) << c.text;
    }
}

TEST(PythonJson, ValuesAsJsonLoadsReadsThem) {
    auto value = std::get<Json>(parse_python_json(R"({"a": [1, 2.5, 1e5, -0, true, null], "b": "\u00e9\ud83d\ude00", "a": 7})"));
    // A repeated key keeps its first place and its last value.
    EXPECT_EQ(value.dump(), R"({"a":7,"b":"é😀"})");
    auto numbers = std::get<Json>(parse_python_json("[1e5, 18446744073709551615, NaN, -Infinity]"));
    // The exponent alone makes 1e5 a float, though its value is whole.
    EXPECT_TRUE(numbers[0].is_number_float());
    // This is 2^64 - 1, the largest integer that still fits an unsigned 64-bit number; one more
    // and it is kept as digits, as below.
    EXPECT_TRUE(numbers[1].is_number_unsigned());
    // NaN never equals itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(numbers[2].get<double>()));
    EXPECT_EQ(numbers[3].get<double>(), -INFINITY);

    // Integers have no bound in Python: past 64 bits the digits are kept as written.
    const std::string big = R"({"a": 18446744073709551616, "b": [-9223372036854775809, 1e+30, 99999999999999999999999999999]})";
    const Json kept = std::get<Json>(parse_python_json(big));
    // The comparison is with the source text itself, so spacing, key order, digits and the form of
    // the exponent must all survive the round trip.
    EXPECT_EQ(dump_python(kept), big);
    EXPECT_EQ(big_integer_digits(kept["b"][0]), "-9223372036854775809");
    EXPECT_TRUE(kept["b"][1].is_number_float());
}

// A body of 320,000 keys (3.7 MB) held a worker for minutes while each key was looked up by a scan.
TEST(PythonJson, ManyKeysAreReadInLinearTimeInTheirOrder) {
    const std::string text = qv::testing::many_keys_document(":", ",");
    // The clock starts once the document is built, so only the parsing is timed. A steady clock is
    // not moved by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    auto parsed = parse_python_json(text);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The limit is wide so that a slow machine passes, while a cost growing with the square of the
    // key count should not. A miss does not end the test, so the content is still checked.
    EXPECT_LT(took, 5.0) << qv::testing::MANY_KEYS << " keys took " << took << " s";
    // Must hold before std::get below, which would throw on a syntax error.
    ASSERT_TRUE(std::holds_alternative<Json>(parsed));
    qv::testing::expect_many_keys_read(std::get<Json>(parsed));
}

}  // namespace
}  // namespace qv::http
